import { useEffect, useState } from "preact/hooks";
import { agentEntries, api, type AgentKey } from "../../lib/api";
import { attempt, done, notify } from "../../lib/notify";
import { teamHref } from "../../lib/route";
import { confirmDiscard } from "../../lib/unsaved";
import { Avatar, Empty, TextEditor } from "../common";
import { Folder, Trash } from "../icons";
import { useLoad } from "../useLoad";

export function AgentsPage() {
  const [entries, reload, setEntries] = useLoad(agentEntries, { agents: [] as string[], teamFolders: [] as string[] });
  const { agents, teamFolders } = entries;
  const [sel, setSel] = useState("");
  const [file, setFile] = useState("AGENT.md");
  const [content, setContent] = useState<string | null>(null);
  const [newName, setNewName] = useState("");
  const [keys, reloadKeys] = useLoad(async () => new Map((await api.agentKeys()).map((k) => [k.name, k])), new Map<string, AgentKey>());
  useEffect(() => {
    setContent(null);
    if (!sel) return;
    api.readAgentFile(sel, file).then(
      (r) => setContent(r.content),
      () => setContent(""),
    );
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
    if (agents.includes(n) && !confirm(`智能体「${n}」已经存在。继续会把它的 AGENT.md 和 SOUL.md 重置为默认内容（记忆保留）。确定覆盖吗？`))
      return;
    if (!confirmDiscard()) return;
    const r = await attempt(api.createAgent(n), "已创建");
    if (r) {
      setNewName("");
      await reload();
      setSel(r.name || n);
      setFile("AGENT.md");
    }
  };
  const remove = async () => {
    if (!confirm(`删除智能体 ${sel} 及其全部文件（包括记忆）？`)) return;
    if (await done(api.deleteAgent(sel), "已删除")) {
      const gone = sel;
      setSel("");
      setContent(null);
      setEntries({ agents: agents.filter((a) => a !== gone), teamFolders });
      await reload();
    }
  };
  return (
    <div class="page split">
      <div class="list-col">
        <h2>智能体</h2>
        <div class="row">
          <input
            aria-label="新智能体名称"
            value={newName}
            placeholder="新智能体名称"
            onInput={(e) => setNewName((e.target as HTMLInputElement).value)}
          />
          <button class="primary" disabled={!newName.trim()} onClick={create}>
            创建
          </button>
        </div>
        <ul class="pick-list" data-testid="agent-list">
          {agents.map((a) => (
            <li key={a} class={a === sel ? "sel" : ""}>
              <button onClick={() => pick(a)}>
                <Avatar name={a} size={22} /> {a} <KeySign k={keys.get(a)} />
              </button>
            </li>
          ))}
        </ul>
        {teamFolders.length > 0 && (
          <>
            <h4 class="muted">团队的智能体</h4>
            <ul class="pick-list" data-testid="team-folders">
              {teamFolders.map((t) => (
                <li key={t}>
                  <a class="team-link" href={teamHref(t)}>
                    <Folder size={16} /> {t} <span class="muted small">（团队，在团队页编辑）</span>
                  </a>
                </li>
              ))}
            </ul>
          </>
        )}
      </div>
      <div class="detail-col">
        {!sel ? (
          <Empty>选择一个智能体编辑它的 AGENT.md 与 SOUL.md。团队的智能体在“团队”页编辑。</Empty>
        ) : (
          <>
            <div class="row">
              <h3>{sel}</h3>
              <div class="tabs">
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
              <button class="danger" onClick={remove}>
                <Trash size={14} /> 删除
              </button>
            </div>
            {content === null ? (
              <Empty>加载中…</Empty>
            ) : (
              <TextEditor
                key={sel + "/" + file}
                label={file}
                value={content}
                onSave={async (t) => {
                  if (!(await done(api.writeAgentFile(sel, file, t)))) return;
                  setContent(t);
                  // An AGENT.md whose header does not parse is saved, and the user is told it will not load.
                  const k = file === "AGENT.md" ? (await attempt(api.agentKeys()))?.find((x) => x.name === sel) : undefined;
                  if (k?.agent_md_error)
                    notify(
                      "已保存，但 AGENT.md 开头的信息块无法解析，这个智能体将无法加载。请修正以 --- 包围的 YAML 块。",
                      "error",
                      undefined,
                      k.agent_md_error,
                    );
                  else notify("已保存", "ok");
                  void reloadKeys();
                }}
              />
            )}
          </>
        )}
      </div>
    </div>
  );
}

/** Whether the agent's key variable is set: a sign and the variable's name, never the key. */
function KeySign({ k }: { k?: AgentKey }) {
  if (!k) return null;
  if (k.agent_md_error)
    return (
      <span class="pill status-bad" data-testid="key-sign" title={k.agent_md_error}>
        AGENT.md 有误
      </span>
    );
  if (!k.api_key_env) return null;
  return k.api_key_set ? (
    <span class="pill key-ok" data-testid="key-sign" title={`${k.api_key_env} 已设置`}>
      密钥已设置
    </span>
  ) : (
    <span class="pill key-missing" data-testid="key-sign" title={`设置环境变量 ${k.api_key_env} 后重启服务器`}>
      未设置 {k.api_key_env}
    </span>
  );
}
