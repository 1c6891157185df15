import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { api } from "../../lib/api";
import { attempt, done, notify } from "../../lib/notify";
import { latestPage, olderPage } from "../../lib/paging";
import { retryText } from "../../lib/reasoning";
import type { PriceTable, RoomInfo, RosterAgent, StoredMessage, TeamSummary, TokenUsage } from "../../lib/types";
import { agentsCost, formatMoney, messageTokens, tokensByItem, type RowTokens } from "../../lib/cost";
import { Roster } from "../Roster";
import { useLoad } from "../useLoad";
import { touchRoom } from "../../lib/recent";
import { navigate } from "../../lib/route";
import { confirmDiscard } from "../../lib/unsaved";
import { Avatar, StatusPill } from "../common";
import { ApprovalPanel, RoomSettingsForm } from "../Approval";
import { CommandApprovalPanel, CommandApprovalSetting, SandboxWarning } from "../CommandApproval";
import { PanelRight, Square, Trash, X } from "../icons";
import { Composer, Conversation } from "../Conversation";
import { Schedules } from "../Schedules";
import { TasksView, Workspace } from "../Workspace";
import { insight } from "../../lib/insight";
import { useRoomInsight } from "../RoomInsight";
import { suggestedMessage } from "../../lib/starterTeam";
import { useRoomStream, type StoredLoad } from "../useRoomStream";

const PAGE = 50;

const dropByAgent = ({ by_agent: _, ...t }: TokenUsage & { by_agent?: unknown }): TokenUsage => t;

/** "连接已断开，N 秒后重连", counting down to `at` (a Date.now() time). */
function Countdown({ at }: { at: number }) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(t);
  }, [at]);
  const s = Math.max(0, Math.ceil((at - now) / 1000));
  return <span data-testid="reconnect-in">{s > 0 ? `连接已断开，${s} 秒后重连` : "连接已断开，正在重连…"}</span>;
}
type Panel = "workspace" | "tasks" | "schedules" | "activity";

export function RoomPage({
  roomId,
  userName,
  onRoomsChanged,
  onStatus,
}: {
  roomId: string;
  userName: string;
  onRoomsChanged: () => void;
  /** The room's status as its events report it, for the room list. */
  onStatus: (roomId: string, status: string) => void;
}) {
  const [info, setInfo] = useState<RoomInfo | null>(null);
  const [files, setFiles] = useState<string[]>([]);
  const [offset, setOffset] = useState(0);
  const [loadingOlder, setLoadingOlder] = useState(false);
  const [panel, setPanel] = useState<Panel>("workspace");
  const [openFile, setOpenFile] = useState("");
  const [teams, setTeams] = useState<TeamSummary[]>([]);
  // Narrow windows: the side panel is a sheet opened on demand.
  const [sideOpen, setSideOpen] = useState(false);
  // The room is not (or no longer) on the server, for example deleted in another tab.
  const [gone, setGone] = useState(false);
  const [roster, setRoster] = useState<RosterAgent[]>([]);
  // Stored replies' tokens, read from their requests' records (once per request).
  const [rowTokens, setRowTokens] = useState<Record<number, RowTokens>>({});
  const readGroups = useRef(new Set<number>());
  const readTokens = async (rows: StoredMessage[]) => {
    const groups = [...new Set(rows.map((r) => r.group_id ?? 0))].filter((g) => g > 0 && !readGroups.current.has(g));
    if (!groups.length) return;
    groups.forEach((g) => readGroups.current.add(g));
    const room = roomId;
    const found: Record<number, RowTokens> = {};
    await Promise.all(
      groups.map(async (g) => {
        const t = await insight.timeline(room, g).catch(() => null);
        // A request still running has no record yet: asked again at the next load.
        if (!t) readGroups.current.delete(g);
        else for (const [id, u] of messageTokens(t.spans)) found[id] = u;
      }),
    );
    if (room === roomIdRef.current && Object.keys(found).length) setRowTokens((cur) => ({ ...cur, ...found }));
  };
  const roomIdRef = useRef(roomId);
  roomIdRef.current = roomId;
  const [prices, reloadPrices] = useLoad<PriceTable | null>(api.prices, null, [roomId]);
  // A sent message put back into the message box to edit.
  const [edit, setEdit] = useState<{ text: string; n: number } | null>(null);

  // The room's stored state: the latest page of messages, usage, tasks.md, the workspace's files, its listing.
  const load = async (): Promise<StoredLoad> => {
    const fetch = (limit: number, off: number) => api.messages(roomId, limit, off);
    const [page, usage, tasks, ws, rooms, agents] = await Promise.all([
      attempt(latestPage(fetch, PAGE)),
      attempt(api.tokenUsage(roomId)),
      attempt(api.tasks(roomId)),
      attempt(api.workspace(roomId)),
      attempt(api.rooms()),
      api.roster(roomId).catch(() => undefined), // a room gone or not loaded has none
    ]);
    if (agents) setRoster(agents);
    if (page) {
      setOffset(page.offset);
      void readTokens(page.rows);
    }
    const r = rooms?.find((x) => x.id === roomId) ?? null;
    setInfo(r);
    setGone(!!rooms && !r);
    if (ws) setFiles(ws);
    return {
      ok: !!page,
      action: {
        type: "loaded",
        rows: page?.rows,
        tokens: usage && dropByAgent(usage),
        agentTokens: usage?.by_agent,
        tasks: tasks?.content,
        status: r?.status,
        mode: r ? r.mode : undefined,
      },
    };
  };
  const { view, dispatch, conn, send: sendRaw, flush, reload, retryNow } = useRoomStream(roomId, load, () => insightUi.loaded());
  // The latest view for callbacks that must not change identity while a reply streams.
  const viewRef = useRef(view);
  viewRef.current = view;

  useEffect(() => {
    setOpenFile("");
    setFiles([]);
    setOffset(0);
    setRowTokens({});
    readGroups.current = new Set();
    void attempt(api.teams()).then((t) => t && setTeams(t));
  }, [roomId]);

  useEffect(() => touchRoom(roomId), [roomId]);
  useEffect(() => onStatus(roomId, view.status), [view.status]);

  // The narrow window's panel takes the focus when it opens and closes with Esc.
  const closeSide = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!sideOpen) return;
    closeSide.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setSideOpen(false);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [sideOpen]);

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
    dispatch({ type: "older", rows: r.rows });
    void readTokens(r.rows);
  };

  const send = useCallback((type: string, extra: Record<string, unknown> = {}) => {
    if (!sendRaw({ type, ...extra })) {
      notify("连接已断开，正在重连，请稍后再试", "error");
      return false;
    }
    return true;
  }, []);
  // Known once the room's settings are loaded: without a master nothing answers.
  const noMaster = !!info && !info.master;
  const suggestion = suggestedMessage(info?.team);
  const refusal = useRef("");
  refusal.current = gone
    ? "这个房间已不存在（可能在别的标签页被删除），消息没有发送。"
    : noMaster
      ? "这个房间还没有主管，消息不会被回答。请先为它绑定一个团队。"
      : "";
  const userRef = useRef(userName);
  userRef.current = userName;
  const sendMessage = useCallback(
    (text: string) => {
      // A message nothing would answer is not sent, and the user is told why.
      if (refusal.current) {
        notify(refusal.current, "error");
        return false;
      }
      if (!send("user_message", { content: text })) return false;
      flush();
      dispatch({ type: "user", agent: userRef.current || "用户", content: text });
      touchRoom(roomId);
      return true;
    },
    [send],
  );

  const onEdit = useCallback((text: string) => setEdit((e) => ({ text, n: (e?.n ?? 0) + 1 })), []);
  // The user's last message, for ArrowUp in an empty message box.
  const lastSent = useCallback(() => {
    const items = viewRef.current.items;
    for (let i = items.length - 1; i >= 0; i--) if (items[i].kind === "message" && items[i].role === "user") return items[i].content;
    return undefined;
  }, []);
  // Esc stops the running request, unless a dialog, the side sheet or the message box's own list has it.
  const busyRef = useRef(false);
  busyRef.current = view.status !== "pending";
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || !busyRef.current) return;
      if (document.querySelector('[role="dialog"]') || document.querySelector(".room.side-open")) return;
      send("stop");
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [send]);
  // Before the first message fails: the agents of the room whose key variable is not set.
  const keyless = roster.filter((a) => !a.api_key_set);
  const keyWarning = useMemo(
    () =>
      keyless.length ? (
        <div class="banner key-warning" data-testid="key-warning" role="note">
          {keyless.map((a) => "@" + a.name).join("、")} 还没有 API key（未设置 {[...new Set(keyless.map((a) => a.api_key_env))].join("、")}
          ），发出的消息会在它们那里失败。 在启动服务器的环境里设置这个变量后重启，或在「动态」面板的「成员与模型」里为它们换一个有 key
          的模型。
        </div>
      ) : null,
    [keyless.map((a) => a.name + a.api_key_env).join()],
  );
  // Recomputed when stored rows come or go, not on every streamed fragment;
  // an unchanged figure keeps its object, so its message is not drawn again.
  let lastStored = 0;
  for (let i = view.items.length - 1; i >= 0 && !lastStored; i--) lastStored = view.items[i].storedId ?? 0;
  const shownTokens = useRef<Record<number, TokenUsage>>({});
  const tokensOf = useMemo(() => {
    const next = tokensByItem(view.items, rowTokens);
    const prev = shownTokens.current;
    for (const [id, u] of Object.entries(next)) {
      const p = prev[Number(id)];
      if (p && p.total_tokens === u.total_tokens && p.prompt_tokens === u.prompt_tokens) next[Number(id)] = p;
    }
    shownTokens.current = next;
    return next;
  }, [rowTokens, view.items.length, view.items[0]?.key, lastStored]);
  // After a model change: the roster again until the room has taken it (after its running request).
  const followModel = async (agent: string, model: string) => {
    void reloadPrices();
    for (let i = 0; i < 120; i++) {
      const r = await api.roster(roomId).catch(() => null);
      if (r) setRoster(r);
      if (!r || r.find((a) => a.name === agent)?.model === model || roomIdRef.current !== roomId) return;
      await new Promise((done) => setTimeout(done, 500));
    }
  };
  const roomCost = prices?.models.length ? agentsCost(view.agentTokens, roster, prices) : null;
  const requestCost = prices?.models.length ? agentsCost(view.requestUsage, roster, prices) : null;

  // Who works now without a reply streaming yet: the active agent (thinking)
  // and each member with an open task, with its latest line of activity.
  const working = useMemo(() => {
    if (view.status === "pending" || view.status === "waiting") return [];
    const streaming = new Set(Object.keys(view.open).map((k) => k.split("\u0000")[0]));
    const latest = new Map(view.activity.map((a) => [a.agent, a.text]));
    const out: { agent: string; line: string }[] = [];
    // While it thinks the room may not name who: that is the master.
    const active = view.activeAgent || (view.status === "thinking" ? (info?.master ?? "") : "");
    if (active && !streaming.has(active))
      out.push({ agent: active, line: view.status === "thinking" ? "正在思考…" : view.action || "工作中…" });
    for (const it of view.items) {
      const a = it.to ?? "";
      if (it.kind === "task" && !it.done && !it.ended && a && !streaming.has(a) && !out.some((o) => o.agent === a))
        out.push({ agent: a, line: latest.get(a) ?? "工作中…" });
    }
    return out;
  }, [view.status, view.activeAgent, view.action, view.open, view.items, view.activity, info]);
  const members = useMemo(() => (info ? [info.master, ...(info.members ?? [])].filter(Boolean) : []), [info]);
  const busy = view.status !== "pending";
  const openFileGuarded = useCallback((f: string) => {
    setOpenFile((cur) => (f === cur || confirmDiscard() ? f : cur));
  }, []);
  const currentItems = useCallback(() => viewRef.current.items, []);
  // Stable, so the conversation's items are not rendered again for it.
  const openFileRef = useRef(openFile);
  openFileRef.current = openFile;
  const openDoc = useCallback((f: string) => {
    if (f !== openFileRef.current && !confirmDiscard()) return;
    setPanel("workspace");
    setOpenFile(f);
    setSideOpen(true);
  }, []);
  // The stored messages from a little before `position` on, so that the
  // message asked for is shown with its neighbours.
  const showAround = async (id: number, position?: number) => {
    if (viewRef.current.items.some((i) => i.storedId === id) || position === undefined) return;
    const from = Math.max(0, position - PAGE / 2);
    const rows = await attempt(api.messages(roomId, 1000, from));
    if (!rows) return;
    flush();
    setOffset(from);
    dispatch({ type: "loaded", rows });
    void readTokens(rows);
  };
  const insightUi = useRoomInsight({ roomId, showAround, openDoc, onRoomsChanged });
  const switchPanel = (p: Panel) => {
    if (p === panel || confirmDiscard()) setPanel(p);
  };
  const deleteRoom = async () => {
    if (!confirm(`删除房间「${roomId}」？它的对话记录、工作区文档、历史版本和定时任务都会被永久删除，无法恢复。`)) return;
    if (await done(api.deleteRoom(roomId), `房间 ${roomId} 已删除`)) {
      onRoomsChanged();
      navigate("#/");
    }
  };

  return (
    <div class={"room" + (sideOpen ? " side-open" : "")}>
      <header class="room-head">
        <div class="title">
          <Avatar name={roomId} color={info?.color} />
          <div>
            <h2>{info?.name ?? roomId}</h2>
            <div class="muted small">
              {info?.team ? (
                <>
                  团队 <b>{info.team}</b> ·{" "}
                </>
              ) : null}
              {info?.master ? <>主管 @{info.master}</> : "未配置主管"}
              {info?.members?.length ? <> · 成员 {info.members.map((m) => "@" + m).join(" ")}</> : null}
            </div>
          </div>
        </div>
        <div class="status-area" data-testid="room-status">
          <StatusPill status={view.status} />
          {busy && view.activeAgent && (
            <span class="active">
              <b>{view.activeAgent}</b> {view.action}
            </span>
          )}
          {view.skipped.length > 0 && (
            <span class="active" data-testid="assignment-skipped" title="主管再次分派了本阶段已执行过的成员，这次分派被跳过">
              已跳过重复分配：{view.skipped.map((x) => "@" + x.agent).join(" ")}
            </span>
          )}
          {busy && view.retry && (
            <span class="active retry" data-testid="model-retry">
              <b>{view.retry.agent}</b> {retryText(view.retry.retry, view.retry.max)}
            </span>
          )}
        </div>
        <div class="controls">
          <div class="segmented" role="group" aria-label="模式">
            {(["plan", "build"] as const).map((m) => (
              <button
                key={m}
                class={view.mode === m ? "on" : ""}
                aria-pressed={view.mode === m}
                onClick={() => send("set_mode", { mode: m })}
                title={m === "plan" ? "只讨论与规划，不执行任务" : "主管分派任务，成员执行并产出文档"}
              >
                {m === "plan" ? "Plan" : "Build"}
              </button>
            ))}
          </div>
          <button class="danger stop" onClick={() => send("stop")} disabled={!busy} title={busy ? "停止当前工作" : "没有进行中的工作"}>
            <Square size={12} /> 停止
          </button>
          <span
            class="tokens"
            title={
              `提示 ${view.tokens.prompt_tokens} · 生成 ${view.tokens.completion_tokens}` +
              (view.tokens.cached_tokens ? ` · 缓存命中 ${view.tokens.cached_tokens}` : "") +
              (view.tokens.reasoning_tokens ? ` · 思考 ${view.tokens.reasoning_tokens}` : "")
            }
            data-testid="tokens"
          >
            {view.tokens.total_tokens.toLocaleString()} tokens
            {view.tokens.cached_tokens ? (
              <span data-testid="cached-tokens"> · 缓存 {view.tokens.cached_tokens.toLocaleString()}</span>
            ) : null}
            {view.tokens.reasoning_tokens ? (
              <span data-testid="reasoning-tokens"> · 思考 {view.tokens.reasoning_tokens.toLocaleString()}</span>
            ) : null}
            {roomCost && (
              <span
                data-testid="room-cost-head"
                title={roomCost.missing.length ? `未计入（没有价格）：${roomCost.missing.join("、")}` : "按价格表计算"}
              >
                {" "}
                · {formatMoney(roomCost.amount, prices!.currency)}
              </span>
            )}
          </span>
          {view.spend && (
            <span
              class={"tokens spend" + (view.spend.tokens >= view.spend.budget ? " over" : "")}
              data-testid="spend"
              title="本次请求的用量 / 上限"
            >
              本次 {view.spend.tokens.toLocaleString()} / {view.spend.budget.toLocaleString()}
              {requestCost && requestCost.amount > 0 && !requestCost.missing.length && view.spend.tokens > 0 && (
                <span data-testid="spend-money">
                  {" "}
                  · {formatMoney(requestCost.amount, prices!.currency)} / 约{" "}
                  {formatMoney((requestCost.amount * view.spend.budget) / view.spend.tokens, prices!.currency)}
                </span>
              )}
            </span>
          )}
          <button onClick={insightUi.openRequests} data-testid="requests-button" title="这个房间各次请求的运行记录">
            运行记录
          </button>
          <button class="side-toggle" onClick={() => setSideOpen(true)} aria-label="打开工作区" title="工作区、任务、定时与动态">
            <PanelRight size={16} /> 工作区
          </button>
        </div>
      </header>
      {noMaster && !gone && (
        <div class="banner" data-testid="no-master">
          这个房间还没有主管，消息不会被回答。在「动态」面板为它绑定一个团队
          {teams.length === 0 ? (
            <>
              （先到 <a href="#/teams">团队</a> 页安装一个）
            </>
          ) : null}
          。
        </div>
      )}
      <SandboxWarning text={info?.sandbox_warning} />
      {gone && (
        <div class="banner" data-testid="room-gone">
          这个房间不存在或已被删除。<a href="#/">回到房间列表</a>
        </div>
      )}
      {!gone && conn.s !== "open" && (
        <div class="banner" data-testid="conn-banner">
          {conn.s === "connecting" ? "正在连接…" : <Countdown at={conn.retryAt ?? 0} />}
          {conn.s === "closed" && <button onClick={retryNow}>立即重连</button>}
        </div>
      )}
      {insightUi.wrap(
        <div class="room-body">
          <section class="chat">
            <Conversation
              items={view.items}
              hasOlder={offset > 0}
              loadingOlder={loadingOlder}
              onLoadOlder={loadOlder}
              onOpenFile={openDoc}
              onResend={sendMessage}
              onEdit={onEdit}
              tokensOf={tokensOf}
              busy={busy}
              working={working}
              emptyHint={noMaster ? "这个房间还没有主管，发出的消息不会被回答。先在「动态」面板为它绑定一个团队。" : undefined}
              suggestion={!noMaster && suggestion && conn.s === "open" ? { text: suggestion, send: sendMessage } : undefined}
            />
            {view.approval && (
              <ApprovalPanel
                tasks={view.approval}
                onApprove={(approved) => send("approve_assignments", { assignments: approved })}
                onReject={(comment) => send("reject_assignments", { comment })}
              />
            )}
            {view.command && (
              <CommandApprovalPanel
                waiting={view.command}
                onRun={() => send("run_command")}
                onRunAll={() => send("run_all_commands")}
                onRefuse={(comment) => send("refuse_command", { comment })}
              />
            )}
            <Composer
              room={roomId}
              members={members}
              disabled={conn.s !== "open" || gone || noMaster}
              onSend={sendMessage}
              edit={edit}
              lastSent={lastSent}
              warning={keyWarning}
            />
          </section>
          <aside class="side" data-testid="side-panel">
            <div class="tabs side-tabs" role="tablist" aria-label="房间面板">
              {(
                [
                  ["workspace", "工作区"],
                  ["tasks", "任务"],
                  ["schedules", "定时"],
                  ["activity", "动态"],
                ] as [Panel, string][]
              ).map(([p, label]) => (
                <button key={p} role="tab" aria-selected={panel === p} class={panel === p ? "on" : ""} onClick={() => switchPanel(p)}>
                  {label}
                  {p === "workspace" && files.length ? ` (${files.length})` : ""}
                </button>
              ))}
              <button class="icon-btn side-close" ref={closeSide} onClick={() => setSideOpen(false)} aria-label="关闭面板">
                <X size={16} />
              </button>
            </div>
            <div class="side-body" role="tabpanel">
              {panel === "workspace" && (
                <Workspace
                  roomId={roomId}
                  files={files}
                  changes={view.files}
                  open={openFile}
                  onOpen={openFileGuarded}
                  items={currentItems}
                />
              )}
              {panel === "tasks" && <TasksView text={view.tasks} />}
              {panel === "schedules" && <Schedules roomId={roomId} />}
              {panel === "activity" && (
                <div class="activity">
                  <h4>最近动态</h4>
                  <ul>
                    {view.activity
                      .slice()
                      .reverse()
                      .map((a, i) => (
                        <li key={view.activity.length - i}>
                          <b>{a.agent}</b> {a.text}
                        </li>
                      ))}
                    {view.activity.length === 0 && <li class="muted">暂无</li>}
                  </ul>
                  <h4>成员与模型</h4>
                  <Roster
                    room={roomId}
                    roster={roster}
                    usage={view.agentTokens}
                    prices={prices}
                    onChanged={(agent, model) => void followModel(agent, model)}
                  />
                  <h4>团队</h4>
                  <div class="row">
                    <select
                      id="bind-team"
                      aria-label="绑定团队"
                      value={info?.team ?? ""}
                      onChange={async (e) => {
                        const t = (e.target as HTMLSelectElement).value;
                        if (!t) return;
                        if (await done(api.setRoomTeam(roomId, t), `已绑定团队 ${t}`)) {
                          onRoomsChanged();
                          void reload();
                        }
                      }}
                    >
                      <option value="">— 选择团队 —</option>
                      {teams.map((t) => (
                        <option key={t.id} value={t.id}>
                          {t.name} ({t.id})
                        </option>
                      ))}
                    </select>
                  </div>
                  <div class="row">
                    <button onClick={() => done(api.compressMemory(roomId), "正在后台压缩记忆")}>压缩成员记忆</button>
                  </div>
                  <h4>房间</h4>
                  <div class="row">
                    <a class="button" href={insight.exportUrl(roomId)} download={roomId + ".zip"} data-testid="export-room">
                      导出房间（ZIP）
                    </a>
                    <button class="danger" onClick={deleteRoom} data-testid="delete-room">
                      <Trash size={14} /> 删除房间
                    </button>
                  </div>
                  <h4>设置</h4>
                  <RoomSettingsForm
                    budget={info?.token_budget ?? 0}
                    approve={info?.approve_assignments ?? false}
                    onSave={async (budget, approve) => {
                      if (await attempt(api.setRoomSettings(roomId, { token_budget: budget, approve_assignments: approve }), "设置已保存"))
                        void reload();
                    }}
                  />
                  <CommandApprovalSetting
                    on={info?.approve_commands ?? false}
                    onChange={async (on) => {
                      if (await attempt(api.setRoomSettings(roomId, { approve_commands: on }), "设置已保存")) void reload();
                    }}
                  />
                </div>
              )}
            </div>
          </aside>
        </div>,
      )}
    </div>
  );
}
