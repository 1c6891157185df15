import { useEffect, useState } from "preact/hooks";
import { agentEntries, api } from "../lib/api";
import { attempt, done, notify } from "../lib/notify";
import { roomHref, teamHref } from "../lib/route";
import { mcpAgentsLine, mcpRetryLine, mcpState, mcpToolsLine } from "../lib/mcp";
import type { McpServer, RoomInfo, TeamSummary, UserInfo } from "../lib/types";
import { confirmDiscard } from "../lib/unsaved";
import { Avatar, Empty, ModePill, StatusPill, TextEditor } from "./common";
import { BookOpen, Folder, Trash, Users } from "./icons";

export function RoomsPage({ rooms, reload }: { rooms: RoomInfo[]; reload: () => Promise<void> }) {
  const [name, setName] = useState("");
  const [team, setTeam] = useState("");
  const [master, setMaster] = useState("");
  const [members, setMembers] = useState<string[]>([]);
  const [color, setColor] = useState("#5865F2");
  const [teams, setTeams] = useState<TeamSummary[]>([]);
  const [agents, setAgents] = useState<string[]>([]);
  useEffect(() => {
    void attempt(api.teams()).then((t) => t && setTeams(t));
    void attempt(agentEntries()).then((a) => a && setAgents(a.agents));
  }, []);
  const loose = agents;

  const create = async () => {
    const n = name.trim();
    // The server's create rewrites an existing room's room.md: ask first.
    if (rooms.some((r) => r.id === n) &&
        !confirm(`房间「${n}」已经存在。继续会用新的设置覆盖它的 room.md（主管、成员、团队、颜色），对话和工作区会保留。确定覆盖吗？`)) return;
    const r = await attempt(api.createRoom({ name: n, type: "project", master: team ? "" : master, members: team ? [] : members, color }));
    if (!r) return;
    if (team && !(await done(api.setRoomTeam(r.id, team)))) {
      await reload();
      return;
    }
    await reload();
    location.hash = roomHref(r.id);
  };

  return (
    <div class="page">
      <h2>房间</h2>
      <div class="room-grid" data-testid="room-grid">
        {rooms.length === 0 && <Empty>还没有房间。在下面创建第一个。</Empty>}
        {rooms.map((r) => (
          <a key={r.id} class="card room-card" href={roomHref(r.id)} data-testid="room-card">
            <div class="row">
              <Avatar name={r.name || r.id} color={r.color} />
              <b>{r.name || r.id}</b>
              <StatusPill status={r.status} />
              <ModePill mode={r.mode} />
            </div>
            <div class="muted small">
              {r.team ? `团队 ${r.team} · ` : ""}主管 {r.master || "—"} · {(r.members ?? []).length} 位成员
            </div>
          </a>
        ))}
      </div>
      <h3>新建房间</h3>
      <div class="card form" data-testid="create-room">
        <label>名称<input aria-label="房间名称" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} placeholder="例如 novel" /></label>
        <label>
          团队
          <select aria-label="团队" value={team} onChange={(e) => setTeam((e.target as HTMLSelectElement).value)}>
            <option value="">不绑定团队（手选智能体）</option>
            {teams.map((t) => <option key={t.id} value={t.id}>{t.name} ({t.id})</option>)}
          </select>
        </label>
        {!team && (
          <>
            <label>
              主管
              <select aria-label="主管" value={master} onChange={(e) => setMaster((e.target as HTMLSelectElement).value)}>
                <option value="">—</option>
                {loose.map((a) => <option key={a} value={a}>{a}</option>)}
              </select>
            </label>
            <fieldset>
              <legend>成员</legend>
              {loose.filter((a) => a !== master).map((a) => (
                <label key={a} class="check">
                  <input type="checkbox" checked={members.includes(a)} onChange={(e) => setMembers((e.target as HTMLInputElement).checked ? [...members, a] : members.filter((m) => m !== a))} /> {a}
                </label>
              ))}
              {loose.length === 0 && <span class="muted">没有独立的智能体，可在“智能体”页创建</span>}
            </fieldset>
          </>
        )}
        <label>颜色<input type="color" value={color} onInput={(e) => setColor((e.target as HTMLInputElement).value)} /></label>
        <div class="row"><button class="primary" disabled={!name.trim()} onClick={create}>创建</button></div>
      </div>
    </div>
  );
}

export function AgentsPage() {
  const [agents, setAgents] = useState<string[]>([]);
  const [teamFolders, setTeamFolders] = useState<string[]>([]);
  const [sel, setSel] = useState("");
  const [file, setFile] = useState("AGENT.md");
  const [content, setContent] = useState<string | null>(null);
  const [newName, setNewName] = useState("");
  const reload = async () => {
    const a = await attempt(agentEntries());
    if (a) {
      setAgents(a.agents);
      setTeamFolders(a.teamFolders);
    }
  };
  useEffect(() => {
    void reload();
  }, []);
  useEffect(() => {
    setContent(null);
    if (!sel) return;
    api.readAgentFile(sel, file).then((r) => setContent(r.content), () => setContent(""));
  }, [sel, file]);
  const pick = (a: string) => {
    if (a !== sel && confirmDiscard()) {
      setSel(a);
      setFile("AGENT.md");
    }
  };
  const create = async () => {
    const n = newName.trim();
    if (teamFolders.includes(n)) {
      notify(`“${n}”是团队 ${n} 的文件夹，不能作为智能体名称。请换一个名称。`, "error");
      return;
    }
    // The server's create resets an existing agent's AGENT.md and SOUL.md: ask first.
    if (agents.includes(n) && !confirm(`智能体「${n}」已经存在。继续会把它的 AGENT.md 和 SOUL.md 重置为默认内容（记忆保留）。确定覆盖吗？`)) return;
    if (!confirmDiscard()) return;
    const r = await attempt(api.createAgent(n), "已创建");
    if (r) {
      setNewName("");
      await reload();
      setSel(r.name || n);
      setFile("AGENT.md");
    }
  };
  return (
    <div class="page split">
      <div class="list-col">
        <h2>智能体</h2>
        <div class="row">
          <input aria-label="新智能体名称" value={newName} placeholder="新智能体名称" onInput={(e) => setNewName((e.target as HTMLInputElement).value)} />
          <button class="primary" disabled={!newName.trim()} onClick={create}>创建</button>
        </div>
        <ul class="pick-list" data-testid="agent-list">
          {agents.map((a) => (
            <li key={a} class={a === sel ? "sel" : ""}><button onClick={() => pick(a)}><Avatar name={a} size={22} /> {a}</button></li>
          ))}
        </ul>
        {teamFolders.length > 0 && (
          <>
            <h4 class="muted">团队的智能体</h4>
            <ul class="pick-list" data-testid="team-folders">
              {teamFolders.map((t) => (
                <li key={t}><a class="team-link" href={teamHref(t)}><Folder size={16} /> {t} <span class="muted small">（团队，在团队页编辑）</span></a></li>
              ))}
            </ul>
          </>
        )}
      </div>
      <div class="detail-col">
        {!sel ? <Empty>选择一个智能体编辑它的 AGENT.md 与 SOUL.md。团队的智能体在“团队”页编辑。</Empty> : (
          <>
            <div class="row">
              <h3>{sel}</h3>
              <div class="tabs">
                {["AGENT.md", "SOUL.md"].map((f) => <button key={f} class={file === f ? "on" : ""} onClick={() => { if (f !== file && confirmDiscard()) setFile(f); }}>{f}</button>)}
              </div>
              <button class="danger" onClick={async () => {
                if (!confirm(`删除智能体 ${sel} 及其全部文件（包括记忆）？`)) return;
                if (await done(api.deleteAgent(sel), "已删除")) {
                  const gone = sel;
                  setSel("");
                  setContent(null);
                  setAgents((list) => list.filter((a) => a !== gone));
                  await reload();
                }
              }}><Trash size={14} /> 删除</button>
            </div>
            {content === null ? <Empty>加载中…</Empty> : (
              <TextEditor key={sel + "/" + file} label={file} value={content} onSave={async (t) => { if (await done(api.writeAgentFile(sel, file, t), "已保存")) setContent(t); }} />
            )}
          </>
        )}
      </div>
    </div>
  );
}

export function SkillsPage() {
  const [skills, setSkills] = useState<{ name: string; description: string }[]>([]);
  const [teams, setTeams] = useState<TeamSummary[]>([]);
  const [team, setTeam] = useState("");
  const [file, setFile] = useState<File | null>(null);
  const reload = async () => setSkills((await attempt(api.skills())) ?? []);
  useEffect(() => {
    void reload();
    void attempt(api.teams()).then((t) => t && setTeams(t));
  }, []);
  return (
    <div class="page">
      <h2>技能</h2>
      <div class="card form">
        <label>技能 ZIP（含 SKILL.md）<input type="file" accept=".zip" onChange={(e) => setFile((e.target as HTMLInputElement).files?.[0] ?? null)} /></label>
        <label>
          加入团队（可选）
          <select value={team} onChange={(e) => setTeam((e.target as HTMLSelectElement).value)}>
            <option value="">—</option>
            {teams.map((t) => <option key={t.id} value={t.id}>{t.name}</option>)}
          </select>
        </label>
        <div class="row"><button class="primary" disabled={!file} onClick={async () => {
          if (!file) return;
          const r = await attempt(api.installSkill(file, team));
          if (r) { notify(`技能 ${r.name} 已安装`, "ok"); await reload(); }
        }}>上传安装</button></div>
      </div>
      <ul class="skill-list">
        {skills.length === 0 && <Empty>还没有技能</Empty>}
        {skills.map((s) => <li key={s.name} class="card"><b>{s.name}</b><div class="muted">{s.description}</div></li>)}
      </ul>
      <McpServers />
    </div>
  );
}

/** The MCP servers of mcp.json: state, tools and the agents that use them. */
function McpServers() {
  const [servers, setServers] = useState<McpServer[] | null>(null);
  const reload = async () => setServers((await attempt(api.mcpServers())) ?? []);
  useEffect(() => {
    void reload();
  }, []);
  return (
    <section class="mcp-servers">
      <div class="row">
        <h3>MCP 服务</h3>
        <button onClick={() => void reload()}>刷新</button>
      </div>
      <ul class="skill-list">
        {servers !== null && servers.length === 0 && <Empty>没有配置 MCP 服务（mcp.json）</Empty>}
        {(servers ?? []).map((s) => {
          const st = mcpState(s.state);
          return (
            <li key={s.name} class="card mcp-server" data-server={s.name}>
              <div class="row">
                <b>{s.name}</b>
                <span class={`pill mcp-${st.tone}`}>{st.label}</span>
                <span class="muted small">{s.transport} · {s.command}</span>
              </div>
              {s.error && <div class="muted small">{s.error}</div>}
              {mcpRetryLine(s.retry_in_s) && <div class="muted small">{mcpRetryLine(s.retry_in_s)}</div>}
              <div class="muted small">使用的智能体：{mcpAgentsLine(s.agents)} · {mcpToolsLine(s)}</div>
              {s.tools.length > 0 && (
                <ul class="mcp-tools">
                  {s.tools.map((t) => <li key={t.name}><code>{t.tool_name}</code> <span class="muted">{t.description}</span></li>)}
                </ul>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

export function TeamsPage({ onChanged, initial = "" }: { onChanged: () => void; initial?: string }) {
  const [teams, setTeams] = useState<TeamSummary[]>([]);
  const [sel, setSel] = useState(initial);
  useEffect(() => setSel(initial), [initial]);
  const [repo, setRepo] = useState("");
  const [zip, setZip] = useState<File | null>(null);
  const [busy, setBusy] = useState(false);
  const reload = async () => setTeams((await attempt(api.teams())) ?? []);
  useEffect(() => {
    void reload();
  }, []);
  const install = async (p: Promise<Record<string, unknown>>) => {
    setBusy(true);
    const r = await attempt(p);
    setBusy(false);
    if (r) {
      notify(`团队 ${String(r.Name ?? "")} 已安装`, "ok");
      await reload();
      onChanged();
    }
  };
  const team = teams.find((t) => t.id === sel);
  return (
    <div class="page split">
      <div class="list-col">
        <h2>团队</h2>
        <div class="card form">
          <label>从 Git 安装<input aria-label="Git 仓库" value={repo} placeholder="owner/repo 或 https://…" onInput={(e) => setRepo((e.target as HTMLInputElement).value)} /></label>
          <button class="primary" disabled={busy || !repo.trim()} onClick={() => install(api.installGit(repo.trim()))}>安装</button>
          <label>从 ZIP 安装<input type="file" accept=".zip" aria-label="团队 ZIP" onChange={(e) => setZip((e.target as HTMLInputElement).files?.[0] ?? null)} /></label>
          <button class="primary" disabled={busy || !zip} onClick={() => zip && install(api.installZip(zip))}>上传安装</button>
        </div>
        <ul class="pick-list">
          {teams.map((t) => <li key={t.id} class={t.id === sel ? "sel" : ""}><button onClick={() => { if (t.id !== sel && confirmDiscard()) setSel(t.id ?? ""); }}><Users size={16} /> {t.name} <span class="muted">({t.id})</span></button></li>)}
        </ul>
      </div>
      <div class="detail-col">
        {!team ? <Empty>选择一个团队</Empty> : <TeamDetail key={team.id} team={team} onChanged={async () => { await reload(); onChanged(); }} onDeleted={async () => { setSel(""); await reload(); onChanged(); }} />}
      </div>
    </div>
  );
}

function TeamDetail({ team, onChanged, onDeleted }: { team: TeamSummary; onChanged: () => Promise<void>; onDeleted: () => Promise<void> }) {
  const id = team.id ?? "";
  const [agent, setAgent] = useState(team.agents?.[0] ?? "");
  const [file, setFile] = useState("AGENT.md");
  const [content, setContent] = useState<string | null>(null);
  const [knowledge, setKnowledge] = useState<string[]>([]);
  const [kFile, setKFile] = useState("");
  const [kContent, setKContent] = useState<string | null>(null);
  const [newK, setNewK] = useState("");
  const reloadK = async () => setKnowledge((await attempt(api.knowledge(id))) ?? []);
  useEffect(() => {
    void reloadK();
  }, [id]);
  useEffect(() => {
    setContent(null);
    if (!agent) return;
    api.readTeamAgentFile(id, agent, file).then((r) => setContent(r.content), () => setContent(""));
  }, [agent, file]);
  useEffect(() => {
    setKContent(null);
    if (!kFile) return;
    api.readKnowledge(id, kFile).then((r) => setKContent(r.content), () => setKContent(""));
  }, [kFile]);
  return (
    <div>
      <div class="row">
        <h3>{team.name}</h3>
        <button onClick={async () => { if (await done(api.updateTeam(id), "团队已更新")) await onChanged(); }}>从 Git 更新</button>
        <button class="danger" onClick={async () => { if (confirm(`删除团队 ${id}？其技能会保留。`) && (await done(api.deleteTeam(id), "已删除"))) await onDeleted(); }}><Trash size={14} /> 删除</button>
      </div>
      <p>{team.description}</p>
      <div class="muted small">
        作者 {team.author || "—"} · 安装于 {team.installed_at || "—"}{team.updated_at ? ` · 更新于 ${team.updated_at}` : ""}{team.repo_url ? ` · ${team.repo_url}` : " · ZIP 安装"}
      </div>
      <div class="muted small">技能：{(team.skills ?? []).join(", ") || "—"}</div>
      <h4>智能体文件</h4>
      <div class="row">
        <select aria-label="团队智能体" value={agent} onChange={(e) => { const el = e.target as HTMLSelectElement; if (confirmDiscard()) setAgent(el.value); else el.value = agent; }}>
          {(team.agents ?? []).map((a) => <option key={a} value={a}>{a}</option>)}
        </select>
        <input aria-label="文件路径" value={file} onChange={(e) => { const el = e.target as HTMLInputElement; if (confirmDiscard()) setFile(el.value); else el.value = file; }} />
        {["AGENT.md", "SOUL.md"].map((f) => <button key={f} class={file === f ? "on" : ""} onClick={() => { if (f !== file && confirmDiscard()) setFile(f); }}>{f}</button>)}
      </div>
      {agent && content !== null && (
        <TextEditor label={file} rows={12} value={content} onSave={async (t) => { if (await done(api.writeTeamAgentFile(id, agent, file, t), "已保存（房间重新加载后生效）")) setContent(t); }} />
      )}
      <h4>知识库</h4>
      <div class="row">
        {knowledge.map((k) => <button key={k} class={k === kFile ? "on" : ""} onClick={() => { if (k !== kFile && confirmDiscard()) setKFile(k); }}><BookOpen size={14} /> {k}</button>)}
        <input aria-label="新知识文件" value={newK} placeholder="新文件.md" onInput={(e) => setNewK((e.target as HTMLInputElement).value)} />
        <button disabled={!newK.trim()} onClick={async () => {
          if (knowledge.includes(newK.trim()) && !confirm(`知识文件 ${newK.trim()} 已存在，新建会清空它的内容。确定吗？`)) return;
          if (!confirmDiscard()) return;
          if (await done(api.writeKnowledge(id, newK.trim(), ""))) { setKFile(newK.trim()); setNewK(""); await reloadK(); }
        }}>新建</button>
      </div>
      {kFile && kContent !== null && (
        <TextEditor label={kFile} rows={10} value={kContent} onSave={async (t) => { if (await done(api.writeKnowledge(id, kFile, t), "已保存")) setKContent(t); }} />
      )}
    </div>
  );
}

export function UserPage() {
  const [u, setU] = useState<UserInfo | null>(null);
  const [profile, setProfile] = useState<string | null>(null);
  const [draft, setDraft] = useState<Partial<UserInfo>>({});
  const reload = async () => {
    const r = await attempt(api.user());
    if (r) { setU(r); setDraft(r); }
    const p = await attempt(api.profile());
    if (p) setProfile(p.content);
  };
  useEffect(() => {
    void reload();
  }, []);
  if (!u) return <div class="page"><Empty>加载中…</Empty></div>;
  const field = (k: keyof UserInfo, label: string, type = "text") => (
    <label>{label}<input type={type} value={String(draft[k] ?? "")} onInput={(e) => setDraft({ ...draft, [k]: (e.target as HTMLInputElement).value })} /></label>
  );
  return (
    <div class="page">
      <h2>我</h2>
      <div class="card form">
        {field("name", "名称")}
        {field("description", "简介")}
        {field("provider", "模型服务 (deepseek / kimi / ollama / openai)")}
        {field("model", "模型")}
        {field("api_key_env", "API Key 环境变量")}
        {field("avatar_color", "头像颜色", "color")}
        <div class="row">
          <button class="primary" onClick={async () => { if (await done(api.saveUserConfig(draft), "已保存")) await reload(); }}>保存配置</button>
          <span class="muted small">空值不会覆盖已有配置</span>
        </div>
      </div>
      <h3>个人简介 (PROFILE.md)</h3>
      {profile !== null && <TextEditor label="个人简介" value={profile} onSave={async (t) => { if (await done(api.saveProfile(t), "已保存")) setProfile(t); }} />}
    </div>
  );
}
