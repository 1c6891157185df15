import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { api } from "../lib/api";
import { addUserMessage, emptyView, foldEvents, prependStored, withStored, type RoomView } from "../lib/fold";
import { attempt, notify } from "../lib/notify";
import { latestPage, olderPage } from "../lib/paging";
import { RoomSocket, roomSocketURL, type SocketState } from "../lib/socket";
import type { RoomEvent, RoomInfo, TeamSummary } from "../lib/types";
import { Avatar, StatusPill } from "./common";
import { Composer, Conversation } from "./Conversation";
import { Schedules } from "./Schedules";
import { TasksView, Workspace } from "./Workspace";

const PAGE = 50;
type Panel = "workspace" | "tasks" | "schedules" | "activity";

export function RoomPage({ roomId, userName, onRoomsChanged }: { roomId: string; userName: string; onRoomsChanged: () => void }) {
  const [view, setView] = useState<RoomView>(emptyView);
  const viewRef = useRef(view);
  const queue = useRef<RoomEvent[]>([]);
  const frame = useRef(0);
  const sock = useRef<RoomSocket | null>(null);
  const [conn, setConn] = useState<{ s: SocketState; retry?: number }>({ s: "connecting" });
  const [info, setInfo] = useState<RoomInfo | null>(null);
  const [files, setFiles] = useState<string[]>([]);
  const [offset, setOffset] = useState(0);
  const [loadingOlder, setLoadingOlder] = useState(false);
  const [panel, setPanel] = useState<Panel>("workspace");
  const [openFile, setOpenFile] = useState("");
  const [teams, setTeams] = useState<TeamSummary[]>([]);

  const commit = (v: RoomView) => {
    viewRef.current = v;
    setView(v);
  };

  // Events are folded once per animation frame, however fast they arrive.
  const flush = useCallback(() => {
    frame.current = 0;
    const batch = queue.current;
    if (!batch.length) return;
    queue.current = [];
    commit(foldEvents(viewRef.current, batch));
  }, []);
  const enqueue = useCallback((e: RoomEvent) => {
    queue.current.push(e);
    if (!frame.current) frame.current = requestAnimationFrame(flush);
  }, [flush]);

  const reload = useCallback(async () => {
    const fetch = (limit: number, off: number) => api.messages(roomId, limit, off);
    const [page, usage, tasks, ws, rooms] = await Promise.all([
      attempt(latestPage(fetch, PAGE)),
      attempt(api.tokenUsage(roomId)),
      attempt(api.tasks(roomId)),
      attempt(api.workspace(roomId)),
      attempt(api.rooms()),
    ]);
    flush();
    let v = viewRef.current;
    if (page) {
      v = withStored(v, page.rows);
      setOffset(page.offset);
    }
    const r = rooms?.find((x) => x.id === roomId) ?? null;
    setInfo(r);
    v = {
      ...v,
      tokens: usage ?? v.tokens,
      tasks: tasks ? tasks.content : v.tasks,
      status: r ? r.status : v.status,
      mode: r ? r.mode || "plan" : v.mode,
    };
    if (ws) setFiles(ws);
    commit(v);
  }, [roomId, flush]);

  useEffect(() => {
    commit(emptyView());
    setOpenFile("");
    setFiles([]);
    setOffset(0);
    queue.current = [];
    void reload();
    // The socket resumes the event stream: after a reconnect the server sends
    // what was missed, or answers "reset" when it cannot, and only then is
    // the stored history loaded again.
    const s = new RoomSocket(roomSocketURL(location, roomId), {
      onEvent: (e) => {
        enqueue(e);
        if (e.type === "resume" && e.reset) void reload();
      },
      onOpen: (again) => {
        if (again) notify("已重新连接，正在同步…", "info");
      },
      onState: (st, retry) => setConn({ s: st, retry }),
    });
    sock.current = s;
    void attempt(api.teams()).then((t) => t && setTeams(t));
    return () => {
      s.close();
      if (frame.current) cancelAnimationFrame(frame.current);
      frame.current = 0;
    };
  }, [roomId]);

  // A file produced by the team joins the list at once.
  useEffect(() => {
    const missing = Object.keys(view.files).filter((f) => !f.includes("/") && !files.includes(f));
    if (missing.length) setFiles([...files, ...missing].sort());
  }, [view.files]);

  const loadOlder = async () => {
    if (offset <= 0 || loadingOlder) return;
    setLoadingOlder(true);
    const r = await attempt(olderPage((l, o) => api.messages(roomId, l, o), offset, PAGE));
    setLoadingOlder(false);
    if (!r) return;
    setOffset(r.offset);
    commit(prependStored(viewRef.current, r.rows));
  };

  const send = (type: string, extra: Record<string, string> = {}) => {
    if (!sock.current?.send({ type, ...extra })) {
      notify("连接已断开，正在重连，请稍后再试", "error");
      return false;
    }
    return true;
  };
  const sendMessage = (text: string) => {
    if (!send("user_message", { content: text })) return false;
    flush();
    commit(addUserMessage(viewRef.current, userName || "用户", text));
    return true;
  };

  const members = info ? [info.master, ...(info.members ?? [])].filter(Boolean) : [];
  const busy = view.status !== "pending";
  const openDoc = (f: string) => {
    setPanel("workspace");
    setOpenFile(f);
  };

  return (
    <div class="room">
      <header class="room-head">
        <div class="title">
          <Avatar name={roomId} color={info?.color} />
          <div>
            <h2>{info?.name ?? roomId}</h2>
            <div class="muted small">
              {info?.team ? <>团队 <b>{info.team}</b> · </> : null}
              {info?.master ? <>主管 @{info.master}</> : "未配置主管"}
              {info?.members?.length ? <> · 成员 {info.members.map((m) => "@" + m).join(" ")}</> : null}
            </div>
          </div>
        </div>
        <div class="status-area" data-testid="room-status">
          <StatusPill status={view.status} />
          {busy && view.activeAgent && <span class="active"><b>{view.activeAgent}</b> {view.action}</span>}
        </div>
        <div class="controls">
          <div class="segmented" role="group" aria-label="模式">
            {(["plan", "build"] as const).map((m) => (
              <button key={m} class={view.mode === m ? "on" : ""} aria-pressed={view.mode === m} onClick={() => send("set_mode", { mode: m })} title={m === "plan" ? "只讨论与规划，不执行任务" : "主管分派任务，成员执行并产出文档"}>
                {m === "plan" ? "Plan" : "Build"}
              </button>
            ))}
          </div>
          <button class="danger" onClick={() => send("stop")} disabled={!busy} title="停止当前工作">■ 停止</button>
          <span class="tokens" title={`提示 ${view.tokens.prompt_tokens} · 生成 ${view.tokens.completion_tokens}`} data-testid="tokens">
            {view.tokens.total_tokens.toLocaleString()} tokens
          </span>
        </div>
      </header>
      {conn.s !== "open" && (
        <div class="banner" data-testid="conn-banner">
          {conn.s === "connecting" ? "正在连接…" : `连接已断开，${Math.ceil((conn.retry ?? 0) / 1000)} 秒后重连`}
          {conn.s === "closed" && <button onClick={() => sock.current?.retryNow()}>立即重连</button>}
        </div>
      )}
      <div class="room-body">
        <section class="chat">
          <Conversation items={view.items} hasOlder={offset > 0} loadingOlder={loadingOlder} onLoadOlder={loadOlder} onOpenFile={openDoc} onResend={sendMessage} />
          <Composer members={members} disabled={conn.s !== "open"} onSend={sendMessage} />
        </section>
        <aside class="side">
          <div class="tabs side-tabs">
            {([["workspace", "工作区"], ["tasks", "任务"], ["schedules", "定时"], ["activity", "动态"]] as [Panel, string][]).map(([p, label]) => (
              <button key={p} class={panel === p ? "on" : ""} onClick={() => setPanel(p)}>{label}{p === "workspace" && files.length ? ` (${files.length})` : ""}</button>
            ))}
          </div>
          <div class="side-body">
            {panel === "workspace" && <Workspace roomId={roomId} files={files} changes={view.files} open={openFile} onOpen={setOpenFile} />}
            {panel === "tasks" && <TasksView text={view.tasks} />}
            {panel === "schedules" && <Schedules roomId={roomId} />}
            {panel === "activity" && (
              <div class="activity">
                <h4>最近动态</h4>
                <ul>
                  {view.activity.slice().reverse().map((a, i) => (
                    <li key={view.activity.length - i}><b>{a.agent}</b> {a.text}</li>
                  ))}
                  {view.activity.length === 0 && <li class="muted">暂无</li>}
                </ul>
                <h4>各成员 token 用量（本次连接）</h4>
                <ul>
                  {Object.entries(view.agentTokens).map(([a, t]) => (
                    <li key={a}><b>{a}</b> {t.total_tokens.toLocaleString()} <span class="muted">({t.prompt_tokens} + {t.completion_tokens})</span></li>
                  ))}
                </ul>
                <h4>团队</h4>
                <div class="row">
                  <select id="bind-team" aria-label="绑定团队" value={info?.team ?? ""}
                    onChange={async (e) => {
                      const t = (e.target as HTMLSelectElement).value;
                      if (!t) return;
                      if (await attempt(api.setRoomTeam(roomId, t), `已绑定团队 ${t}`)) {
                        onRoomsChanged();
                        void reload();
                      }
                    }}>
                    <option value="">— 选择团队 —</option>
                    {teams.map((t) => <option key={t.id} value={t.id}>{t.name} ({t.id})</option>)}
                  </select>
                </div>
                <div class="row">
                  <button onClick={() => attempt(api.compressMemory(roomId), "正在后台压缩记忆")}>压缩成员记忆</button>
                </div>
              </div>
            )}
          </div>
        </aside>
      </div>
    </div>
  );
}
