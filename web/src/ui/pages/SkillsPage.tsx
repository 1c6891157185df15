import { useState } from "preact/hooks";
import { api } from "../../lib/api";
import { mcpAgentsLine, mcpLeftOutLines, mcpRetryLine, mcpState, mcpToolsLine } from "../../lib/mcp";
import { attempt, notify } from "../../lib/notify";
import { Empty, FileInput } from "../common";
import { useLoad } from "../useLoad";

export function SkillsPage() {
  const [skills, reload] = useLoad(api.skills, []);
  const [teams] = useLoad(api.teams, []);
  const [team, setTeam] = useState("");
  const [file, setFile] = useState<File | null>(null);
  const install = async () => {
    if (!file) return;
    const r = await attempt(api.installSkill(file, team));
    if (r) {
      notify(`技能 ${r.name} 已安装`, "ok");
      await reload();
    }
  };
  return (
    <div class="page">
      <h2>技能</h2>
      <div class="card form">
        <label>
          技能 ZIP（含 SKILL.md）
          <FileInput label="技能 ZIP" accept=".zip" file={file} onFile={setFile} />
        </label>
        <label>
          加入团队（可选）
          <select value={team} onChange={(e) => setTeam((e.target as HTMLSelectElement).value)}>
            <option value="">—</option>
            {teams.map((t) => (
              <option key={t.id} value={t.id}>
                {t.name}
              </option>
            ))}
          </select>
        </label>
        <div class="row">
          <button class="primary" disabled={!file} onClick={install}>
            上传安装
          </button>
        </div>
      </div>
      <ul class="skill-list">
        {skills.length === 0 && (
          <li>
            <Empty>还没有技能</Empty>
          </li>
        )}
        {skills.map((s) => (
          <li key={s.name} class="card">
            <b>{s.name}</b>
            <div class="muted">{s.description}</div>
          </li>
        ))}
      </ul>
      <McpServers />
    </div>
  );
}

/** The MCP servers of mcp.json: state, tools and the agents that use them. */
function McpServers() {
  const [servers, reload] = useLoad(api.mcpServers, null);
  return (
    <section class="mcp-servers">
      <div class="row">
        <h3>MCP 服务</h3>
        <button onClick={() => void reload()}>刷新</button>
      </div>
      <ul class="skill-list">
        {servers !== null && servers.length === 0 && (
          <li>
            <Empty>没有配置 MCP 服务（mcp.json）</Empty>
          </li>
        )}
        {(servers ?? []).map((s) => {
          const st = mcpState(s.state);
          return (
            <li key={s.name} class="card mcp-server" data-server={s.name}>
              <div class="row">
                <b>{s.name}</b>
                <span class={`pill mcp-${st.tone}`}>{st.label}</span>
                <span class="muted small">
                  {s.transport} · {s.command}
                </span>
              </div>
              {s.error && <div class="muted small">{s.error}</div>}
              {mcpRetryLine(s.retry_in_s) && <div class="muted small">{mcpRetryLine(s.retry_in_s)}</div>}
              <div class="muted small">
                使用的智能体：{mcpAgentsLine(s.agents)} · {mcpToolsLine(s)}
              </div>
              {mcpLeftOutLines(s.left_out).map((line) => (
                <div key={line} class="small mcp-left-out">
                  {line}
                </div>
              ))}
              {s.tools.length > 0 && (
                <ul class="mcp-tools">
                  {s.tools.map((t) => (
                    <li key={t.name}>
                      <code>{t.tool_name}</code> <span class="muted">{t.description}</span>
                    </li>
                  ))}
                </ul>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
