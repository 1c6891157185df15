import { memo } from "preact/compat";
import { formatTime, parseTime } from "../lib/time";
import { useEffect, useMemo, useState } from "preact/hooks";
import { api, type ApiError } from "../lib/api";
import { diffLines, diffStats } from "../lib/diff";
import type { ChatItem } from "../lib/fold";
import { attempt, done, notify, notifyError } from "../lib/notify";
import type { VersionInfo } from "../lib/types";
import { confirmDiscard } from "../lib/unsaved";
import { Empty, Markdown, TextEditor } from "./common";
import { FileText } from "./icons";

type Tab = "view" | "edit" | "versions";

/** The workspace panel; kept out of the conversation's per-frame renders (memo). */
export const Workspace = memo(function Workspace(props: {
  roomId: string;
  files: string[];
  changes: Record<string, number>;
  open: string;
  onOpen: (f: string) => void;
  /** The conversation now, whose document cards tell who wrote a file when. */
  items: () => ChatItem[];
}) {
  const { roomId, open } = props;
  const [content, setContent] = useState<string | null>(null);
  const [tab, setTab] = useState<Tab>("view");
  const [stale, setStale] = useState(false);
  // A save refused because the file changed since the edit began: both texts.
  const [conflict, setConflict] = useState<{ mine: string; theirs: string } | null>(null);
  const [compare, setCompare] = useState(false);
  const stamp = props.changes[open] ?? 0;
  const seen = useMemo(() => new Map<string, number>(), [roomId]);

  const load = async () => {
    if (!open) return;
    const r = await attempt(api.readFile(roomId, open));
    setContent(r ? r.content : null);
    setStale(false);
  };
  useEffect(() => {
    setTab("view");
    setContent(null);
    setConflict(null);
    void load();
  }, [roomId, open]);
  useEffect(() => {
    if (!open || stamp === 0) return;
    if (tab === "edit") setStale(true);
    else void load();
  }, [stamp]);
  useEffect(() => {
    if (open) seen.set(open, props.changes[open] ?? 0);
  }, [open, stamp]);

  return (
    <div class="workspace">
      <ul class="file-list" data-testid="file-list">
        {props.files.length === 0 && <li class="muted">工作区还没有文件</li>}
        {props.files.map((f) => {
          const fresh = (props.changes[f] ?? 0) > (seen.get(f) ?? 0) && f !== open;
          return (
            <li key={f} class={f === open ? "sel" : ""}>
              <button onClick={() => props.onOpen(f)} title={f}>
                <FileText size={14} /> <span class="fname">{f}</span>
                {fresh && <span class="dot" title="有更新" />}
              </button>
            </li>
          );
        })}
      </ul>
      {open ? (
        <div class="doc">
          <div class="doc-head">
            <b class="doc-name">{open}</b>
            <div class="tabs">
              {(["view", "edit", "versions"] as Tab[]).map((t) => (
                <button
                  key={t}
                  class={tab === t ? "on" : ""}
                  onClick={() => {
                    if (t !== tab && (tab !== "edit" || confirmDiscard())) setTab(t);
                  }}
                >
                  {t === "view" ? "预览" : t === "edit" ? "编辑" : "版本"}
                </button>
              ))}
            </div>
          </div>
          {stale && !conflict && (
            <div class="notice" data-testid="stale">
              此文件已被团队更新。
              <button
                onClick={() => {
                  if (!confirmDiscard()) return;
                  setTab("view");
                  void load();
                }}
              >
                载入最新内容
              </button>
            </div>
          )}
          {conflict && (
            <div class="notice conflict" data-testid="conflict">
              <p>保存前发现团队已修改此文件：直接保存会覆盖团队的新内容。</p>
              <div class="row">
                <button onClick={() => setCompare(!compare)} aria-expanded={compare}>
                  {compare ? "收起比较" : "比较"}
                </button>
                <button
                  class="primary"
                  onClick={async () => {
                    if (await done(api.writeFile(roomId, open, conflict.mine, conflict.theirs), "已保存（保留我的修改）")) {
                      setContent(conflict.mine);
                      setConflict(null);
                      setStale(false);
                      setTab("view");
                    }
                  }}
                >
                  保留我的
                </button>
                <button
                  onClick={() => {
                    if (!confirm("放弃你的修改，改用团队的新内容？")) return;
                    setContent(conflict.theirs);
                    setConflict(null);
                    setStale(false);
                    setTab("view");
                  }}
                >
                  采用团队的
                </button>
              </div>
              {compare && <p class="muted small">“−” 行只在团队的新内容中，“+” 行只在你的修改中。</p>}
              {compare && (
                <pre class="diff" data-testid="conflict-diff">
                  {diffLines(conflict.theirs, conflict.mine).map((o, i) => (
                    <div key={i} class={"d-" + o.op}>
                      <span class="sign">{o.op === "add" ? "+" : o.op === "del" ? "−" : " "}</span>
                      {o.text || " "}
                    </div>
                  ))}
                </pre>
              )}
            </div>
          )}
          {content === null ? (
            <Empty>无法读取此文件</Empty>
          ) : tab === "view" ? (
            <Markdown text={content} class="doc-body" />
          ) : tab === "edit" ? (
            <TextEditor
              label="文档内容"
              value={content}
              onSave={async (t) => {
                // Saved against the text the edit started from: a file the
                // team changed meanwhile is not overwritten without asking.
                try {
                  await api.writeFile(roomId, open, t, content);
                } catch (e) {
                  const body = (e as ApiError).body as { content?: string } | undefined;
                  if ((e as ApiError).status === 409 && typeof body?.content === "string") {
                    setConflict({ mine: t, theirs: body.content });
                    setCompare(false);
                  } else notifyError(e);
                  return;
                }
                notify("已保存", "ok");
                setContent(t);
                setStale(false);
                setConflict(null);
                setTab("view");
              }}
              onCancel={() => {
                if (confirmDiscard()) setTab("view");
              }}
            />
          ) : (
            <Versions
              roomId={roomId}
              file={open}
              current={content}
              stamp={stamp}
              writers={writersOf(props.items(), open)}
              onReverted={load}
            />
          )}
        </div>
      ) : (
        <Empty>选择一个文件查看</Empty>
      )}
    </div>
  );
});

/** When each document card of a file appeared and who saved it, oldest first. */
function writersOf(items: ChatItem[], file: string): { at: number; agent: string }[] {
  const out: { at: number; agent: string }[] = [];
  for (const it of items) {
    if (it.kind !== "artifact" || it.filename !== file) continue;
    const at = parseTime(it.time);
    if (!isNaN(at)) out.push({ at, agent: it.agent });
  }
  return out;
}

/**
 * Who wrote a version's text: the version records it when it knows; else
 * the last agent that saved the file before the text was replaced.
 */
export function versionAuthor(v: VersionInfo, writers: { at: number; agent: string }[]): string {
  if (v.agent) return v.agent;
  const at = parseTime(v.created_at);
  let who = "";
  for (const w of writers) if (w.at <= at + 1000) who = w.agent;
  return who;
}

function Versions(props: {
  roomId: string;
  file: string;
  current: string;
  stamp: number;
  writers: { at: number; agent: string }[];
  onReverted: () => Promise<void>;
}) {
  const [list, setList] = useState<VersionInfo[] | null>(null);
  const [sel, setSel] = useState<number | null>(null);
  const [text, setText] = useState<string | null>(null);
  const [showDiff, setShowDiff] = useState(true);

  const reload = async () => setList((await attempt(api.versions(props.roomId, props.file))) ?? []);
  useEffect(() => {
    setSel(null);
    void reload();
  }, [props.roomId, props.file]);
  // A rewrite of the file adds a version: the open list follows.
  useEffect(() => {
    if (props.stamp) void reload();
  }, [props.stamp]);
  useEffect(() => {
    setText(null);
    if (sel === null) return;
    void attempt(api.version(props.roomId, props.file, sel)).then((v) => v && setText(v.content));
  }, [sel]);

  const ops = useMemo(() => (text === null ? [] : diffLines(text, props.current)), [text, props.current]);
  const stats = diffStats(ops);

  if (list === null) return <Empty>加载中…</Empty>;
  if (list.length === 0) return <Empty>还没有历史版本。文件被覆盖时，旧内容会保存为版本。</Empty>;
  return (
    <div class="versions">
      <ul class="version-list" data-testid="versions">
        {list.map((v) => (
          <li key={v.version} class={sel === v.version ? "sel" : ""}>
            <button onClick={() => setSel(v.version)}>
              v{v.version}{" "}
              <span class="muted" data-testid="version-author">
                {versionAuthor(v, props.writers) || "—"} · {formatTime(v.created_at)}
              </span>
            </button>
          </li>
        ))}
      </ul>
      {sel !== null && text !== null && (
        <div class="version-view">
          <div class="row">
            <b>v{sel}</b>
            <label>
              <input type="checkbox" checked={showDiff} onChange={(e) => setShowDiff((e.target as HTMLInputElement).checked)} />{" "}
              与当前内容对比
            </label>
            <span class="diff-stats">
              <span class="add">+{stats.added}</span> <span class="del">−{stats.removed}</span>
            </span>
            <button
              class="danger"
              onClick={async () => {
                if (!confirm(`把 ${props.file} 恢复到 v${sel}？当前内容会保存为新版本。`)) return;
                if (await done(api.revert(props.roomId, props.file, sel), `已恢复到 v${sel}`)) {
                  await props.onReverted();
                  setSel(null);
                  await reload();
                }
              }}
            >
              恢复此版本
            </button>
          </div>
          {showDiff ? (
            <pre class="diff" data-testid="diff">
              {ops.length === 0 && <span class="muted">（两者都为空）</span>}
              {ops.map((o, i) => (
                <div key={i} class={"d-" + o.op}>
                  <span class="sign">{o.op === "add" ? "+" : o.op === "del" ? "−" : " "}</span>
                  {o.text || " "}
                </div>
              ))}
            </pre>
          ) : (
            <Markdown text={text} class="doc-body" />
          )}
          <p class="muted small">“−” 行只在 v{sel} 中，“+” 行只在当前内容中。</p>
        </div>
      )}
      {sel === null && <p class="muted">选择一个版本，查看它与当前内容的差异。</p>}
    </div>
  );
}

/** tasks.md under the panel's own heading (the file starts with "# Tasks"). */
export function TasksView({ text }: { text: string }) {
  const body = text.replace(/^\s*# Tasks[ \t]*\n/, "");
  return (
    <div class="tasks-view">
      <h4>任务清单</h4>
      {body.trim() ? (
        <Markdown text={body} class="doc-body tasks" />
      ) : (
        <Empty>还没有任务清单。Build 模式下主管分派任务后会生成 tasks.md。</Empty>
      )}
    </div>
  );
}
