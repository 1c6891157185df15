import { useEffect, useState } from "preact/hooks";
import { api, type ApiError } from "../../lib/api";
import { attempt, done, notify, notifyError } from "../../lib/notify";
import { formatTime } from "../../lib/time";
import type { TeamSummary } from "../../lib/types";
import { confirmDiscard } from "../../lib/unsaved";
import { Empty, FileInput, TextEditor } from "../common";
import { StarterTeamButton } from "../StarterTeam";
import { BookOpen, Trash, Users } from "../icons";
import { useLoad } from "../useLoad";

export function TeamsPage({ onChanged, initial = "" }: { onChanged: () => void; initial?: string }) {
  const [teams, reload] = useLoad(api.teams, []);
  const [sel, setSel] = useState(initial);
  useEffect(() => setSel(initial), [initial]);
  const [repo, setRepo] = useState("");
  const [zip, setZip] = useState<File | null>(null);
  const [busy, setBusy] = useState(false);
  const install = async (p: Promise<Record<string, unknown>>) => {
    setBusy(true);
    const r = await attempt(p);
    setBusy(false);
    await installed(r);
  };
  // A re-upload over an installed team asks before it overwrites files the user changed.
  const installZip = async (zip: File) => {
    setBusy(true);
    let r: Record<string, unknown> | undefined;
    try {
      r = await api.installZip(zip, true);
    } catch (e) {
      const files = ((e as ApiError).body as { files?: unknown } | undefined)?.files;
      if ((e as ApiError).status !== 409 || !Array.isArray(files)) notifyError(e);
      else if (confirm(`重新安装会覆盖你改过的这些文件：\n\n${files.join("\n")}\n\n确定用压缩包里的版本覆盖吗？`))
        r = await attempt(api.installZip(zip));
    }
    setBusy(false);
    await installed(r);
  };
  const installed = async (r: Record<string, unknown> | undefined) => {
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
          <label>
            从 Git 安装
            <input
              aria-label="Git 仓库"
              value={repo}
              placeholder="owner/repo 或 https://…"
              onInput={(e) => setRepo((e.target as HTMLInputElement).value)}
            />
          </label>
          <button class="primary" disabled={busy || !repo.trim()} onClick={() => install(api.installGit(repo.trim()))}>
            安装
          </button>
          <label>
            从 ZIP 安装
            <FileInput label="团队 ZIP" accept=".zip" file={zip} onFile={setZip} />
          </label>
          <button class="primary" disabled={busy || !zip} onClick={() => zip && installZip(zip)}>
            上传安装
          </button>
        </div>
        <ul class="pick-list" data-testid="team-list">
          {teams.length === 0 && (
            <li>
              <Empty>
                还没有团队。房间要靠团队里的主管和成员工作：用上面的 Git 地址或 ZIP 安装一个团队，或者一键安装随 Orvanta
                提供的入门写作小组。
              </Empty>
              <StarterTeamButton
                onInstalled={async (id) => {
                  await reload();
                  onChanged();
                  setSel(id);
                }}
              />
            </li>
          )}
          {teams.map((t) => (
            <li key={t.id} class={t.id === sel ? "sel" : ""}>
              <button
                onClick={() => {
                  if (t.id !== sel && confirmDiscard()) setSel(t.id ?? "");
                }}
              >
                <Users size={16} /> {t.name} <span class="muted">({t.id})</span>
              </button>
            </li>
          ))}
        </ul>
      </div>
      <div class="detail-col">
        {!team ? (
          <Empty>选择一个团队</Empty>
        ) : (
          <TeamDetail
            key={team.id}
            team={team}
            onChanged={async () => {
              await reload();
              onChanged();
            }}
            onDeleted={async () => {
              setSel("");
              await reload();
              onChanged();
            }}
          />
        )}
      </div>
    </div>
  );
}

function TeamDetail({ team, onChanged, onDeleted }: { team: TeamSummary; onChanged: () => Promise<void>; onDeleted: () => Promise<void> }) {
  const id = team.id ?? "";
  const [agent, setAgent] = useState(team.agents?.[0] ?? "");
  const [file, setFile] = useState("AGENT.md");
  const [content, setContent] = useState<string | null>(null);
  const [knowledge, reloadK] = useLoad(() => api.knowledge(id), [], [id]);
  const [kFile, setKFile] = useState("");
  const [kContent, setKContent] = useState<string | null>(null);
  const [newK, setNewK] = useState("");
  useEffect(() => {
    setContent(null);
    if (!agent) return;
    api.readTeamAgentFile(id, agent, file).then(
      (r) => setContent(r.content),
      () => setContent(""),
    );
  }, [agent, file]);
  useEffect(() => {
    setKContent(null);
    if (!kFile) return;
    api.readKnowledge(id, kFile).then(
      (r) => setKContent(r.content),
      () => setKContent(""),
    );
  }, [kFile]);
  const createK = async () => {
    const k = newK.trim();
    if (knowledge.includes(k) && !confirm(`知识文件 ${k} 已存在，新建会清空它的内容。确定吗？`)) return;
    if (!confirmDiscard()) return;
    if (await done(api.writeKnowledge(id, k, ""))) {
      setKFile(k);
      setNewK("");
      await reloadK();
    }
  };
  return (
    <div>
      <div class="row">
        <h3>{team.name}</h3>
        {team.repo_url && (
          <button
            onClick={async () => {
              if (await done(api.updateTeam(id), "团队已更新")) await onChanged();
            }}
          >
            从 Git 更新
          </button>
        )}
        <button
          class="danger"
          onClick={async () => {
            if (confirm(`删除团队 ${id}？其技能会保留。`) && (await done(api.deleteTeam(id), "已删除"))) await onDeleted();
          }}
        >
          <Trash size={14} /> 删除
        </button>
      </div>
      <p>{team.description}</p>
      <div class="muted small">
        作者 {team.author || "—"} · 安装于 {formatTime(team.installed_at) || team.installed_at || "—"}
        {team.updated_at ? ` · 更新于 ${formatTime(team.updated_at) || team.updated_at}` : ""}
        {team.repo_url ? ` · ${team.repo_url}` : " · ZIP 安装"}
      </div>
      <div class="muted small">技能：{(team.skills ?? []).join(", ") || "—"}</div>
      <h4>智能体文件</h4>
      <div class="row">
        <select
          aria-label="团队智能体"
          value={agent}
          onChange={(e) => {
            const el = e.target as HTMLSelectElement;
            if (confirmDiscard()) setAgent(el.value);
            else el.value = agent;
          }}
        >
          {(team.agents ?? []).map((a) => (
            <option key={a} value={a}>
              {a}
            </option>
          ))}
        </select>
        <input
          aria-label="文件路径"
          value={file}
          onChange={(e) => {
            const el = e.target as HTMLInputElement;
            if (confirmDiscard()) setFile(el.value);
            else el.value = file;
          }}
        />
        {["AGENT.md", "SOUL.md"].map((f) => (
          <button
            key={f}
            class={file === f ? "on" : ""}
            onClick={() => {
              if (f !== file && confirmDiscard()) setFile(f);
            }}
          >
            {f}
          </button>
        ))}
      </div>
      {agent && content !== null && (
        <TextEditor
          label={file}
          rows={12}
          value={content}
          onSave={async (t) => {
            if (await done(api.writeTeamAgentFile(id, agent, file, t), "已保存（房间重新加载后生效）")) setContent(t);
          }}
        />
      )}
      <h4>知识库</h4>
      <div class="row">
        {knowledge.map((k) => (
          <button
            key={k}
            class={k === kFile ? "on" : ""}
            onClick={() => {
              if (k !== kFile && confirmDiscard()) setKFile(k);
            }}
          >
            <BookOpen size={14} /> {k}
          </button>
        ))}
        <input
          aria-label="新知识文件"
          value={newK}
          placeholder="新文件.md"
          onInput={(e) => setNewK((e.target as HTMLInputElement).value)}
        />
        <button disabled={!newK.trim()} onClick={createK}>
          新建
        </button>
      </div>
      {kFile && kContent !== null && (
        <TextEditor
          label={kFile}
          rows={10}
          value={kContent}
          onSave={async (t) => {
            if (await done(api.writeKnowledge(id, kFile, t), "已保存")) setKContent(t);
          }}
        />
      )}
    </div>
  );
}
