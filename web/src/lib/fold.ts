// Folds room events into the conversation the UI shows. Pure: the same events
// always give the same view, so it is tested without a browser. Stored
// message rows take the same road: each row becomes the event that produced
// it (eventsFromStored) and is folded by the same code as live events.

import { failedAgent, isCompletionNotice, stoppedAgent } from "./notices";
import { storedDurationMs } from "./reasoning";
import { storedToolCall, toolCallOf, type ToolCallRun } from "./toolCalls";
import type { ProposedTask, RoomEvent, StoredMessage, TokenUsage, WaitingCommand } from "./types";

export type ItemKind = "message" | "tool" | "task" | "artifact" | "schedule" | "reasoning" | "approval";

export interface ChatItem {
  key: string;
  kind: ItemKind;
  agent: string;
  role: string;
  content: string;
  /** Still receiving fragments. */
  streaming: boolean;
  /** The streamed text was replaced by a final text ("replace"). */
  replaced?: boolean;
  /** The stream ended without its closing event: the reply was stopped. */
  stopped?: boolean;
  /** The connection was lost while it streamed and the server no longer has it: the text is partial. */
  interrupted?: boolean;
  from?: string;
  to?: string;
  task?: string;
  done?: boolean;
  /** A task the room went idle without finishing (its member failed or was stopped). */
  ended?: boolean;
  /** A task whose member's model call failed. */
  failed?: boolean;
  filename?: string;
  title?: string;
  /** Tool names called in a tool-use run, in order. */
  calls?: string[];
  /** The calls of a tool-use run that have ended, in order. */
  runs?: ToolCallRun[];
  /** The last progress a tool's server reported while it runs ("2/5"). */
  progress?: string;
  /** Row id when the item came from the message store. */
  storedId?: number;
  time?: string;
  /** A user message sent while the room was busy, waiting for its turn. */
  queued?: boolean;
  /** Sent from this tab; set to "echoed" once the server's echo of it came back. */
  local?: "sent" | "echoed";
  /** A "reasoning" item: how long the model thought. */
  durationMs?: number;
  /** An "approval" item (the user's decision, `content` a rejection's comment): approved or rejected. */
  decision?: "approved" | "rejected";
  /** A message: the tokens of the model calls that produced it (live only: the store keeps no such link). */
  usage?: TokenUsage;
  /** An "approval" item: the tasks as the master proposed them and as the user approved them. */
  proposed?: ProposedTask[];
  approved?: ProposedTask[];
}

/**
 * A room event as the folder takes it: a live event, or one rebuilt from a
 * stored row (then `stored` carries the row's id and time). "user_message"
 * is the user's own message, which only the store reports.
 */
export interface FoldEvent extends RoomEvent {
  stored?: { id: number | string; time?: string };
}

export interface Activity {
  agent: string;
  text: string;
}

export interface RoomView {
  items: ChatItem[];
  /** agent + "\u0000" + role → key of the item that is still streaming. */
  open: Record<string, string>;
  status: string;
  activeAgent: string;
  action: string;
  mode: string;
  tokens: TokenUsage;
  agentTokens: Record<string, TokenUsage>;
  tasks: string;
  /** Workspace file name → change counter, bumped by every "workspace_file". */
  files: Record<string, number>;
  activity: Activity[];
  seq: number;
  /** The assignments waiting for the user's approval; null when none wait. */
  approval: ProposedTask[] | null;
  /** The skill command waiting for the user's decision; null when none waits. */
  command: WaitingCommand | null;
  /** The running request's spend against the room's token limit; null without a limit. */
  spend: { tokens: number; budget: number } | null;
  /** A model call being tried again after a failure; null when none is. */
  retry: { agent: string; retry: number; max: number } | null;
  /** The running (or last) request's tokens per agent, as its events report them. */
  requestUsage: Record<string, TokenUsage>;
  /** Tokens of an agent's calls not yet shown on a message (its tool rounds): its next message takes them. */
  pendingUsage: Record<string, TokenUsage>;
  /** Members the master assigned again in a phase they already ran in the running (or last) request. */
  skipped: { agent: string; phase: string }[];
}

export const ACTIVITY_LIMIT = 30;

export function emptyView(): RoomView {
  return {
    items: [],
    open: {},
    status: "pending",
    activeAgent: "",
    action: "",
    mode: "plan",
    tokens: { prompt_tokens: 0, completion_tokens: 0, total_tokens: 0 },
    agentTokens: {},
    tasks: "",
    files: {},
    activity: [],
    seq: 0,
    approval: null,
    command: null,
    spend: null,
    retry: null,
    requestUsage: {},
    pendingUsage: {},
    skipped: [],
  };
}

const ZERO: TokenUsage = { prompt_tokens: 0, completion_tokens: 0, total_tokens: 0 };

/** `a` plus the counts of a "token_usage" event (or another usage). */
export function addUsage(a: TokenUsage | undefined, e: Partial<TokenUsage>): TokenUsage {
  const t = a ?? ZERO;
  return {
    ...t,
    prompt_tokens: t.prompt_tokens + (e.prompt_tokens ?? 0),
    completion_tokens: t.completion_tokens + (e.completion_tokens ?? 0),
    total_tokens: t.total_tokens + (e.total_tokens ?? 0),
  };
}

const streamKey = (agent: string, role: string) => agent + "\u0000" + role;

/** The "approval_decision" event a stored "approval" row holds (its fields as JSON); null when unreadable. */
function storedDecision(m: StoredMessage): RoomEvent | null {
  try {
    const e = JSON.parse(m.content) as RoomEvent;
    return e && typeof e === "object" && e.type === "approval_decision" ? e : null;
  } catch {
    return null;
  }
}

/** For each row, the index of the next row of the same agent (-1: none). */
function nextOfSameAgent(rows: StoredMessage[]): number[] {
  const next = new Array<number>(rows.length);
  const seen = new Map<string, number>();
  for (let i = rows.length - 1; i >= 0; i--) {
    next[i] = seen.get(rows[i].agent) ?? -1;
    seen.set(rows[i].agent, i);
  }
  return next;
}

/**
 * The events behind stored rows, in order. A document row ("document" part)
 * repeats the "artifact" row of the same save, so it adds nothing. A "tool"
 * row is one round of a member's tool calls: rounds of one run join one
 * item, which ends with the member's next row that is not a tool row.
 */
export function eventsFromStored(rows: StoredMessage[]): FoldEvent[] {
  const out: FoldEvent[] = [];
  const next = nextOfSameAgent(rows);
  for (let i = 0; i < rows.length; i++) {
    const m = rows[i];
    const stored = { id: m.id, time: m.created_at };
    const base = { room_id: "", stored };
    if (m.role === "user") {
      out.push({ ...base, type: "user_message", agent: m.agent, content: m.content });
    } else if (m.role === "task_assign") {
      out.push({ ...base, type: "task_assign", from: m.agent, to: m.title ?? "", task: m.content });
    } else if (m.role === "artifact") {
      out.push({ ...base, type: "artifact", agent: m.agent, filename: m.filename, title: m.title || m.content });
    } else if (m.part_type === "document") {
      continue;
    } else if (m.part_type === "tool") {
      const call = m.role === "tool_call" ? storedToolCall(m) : null;
      if (m.role === "tool_call" && !call) continue;
      out.push(
        call
          ? { ...call, ...base }
          : { ...base, type: "agent_message", agent: m.agent, role: "tool_use", content: m.content, streaming: true },
      );
      if (rows[next[i]]?.part_type !== "tool") out.push({ ...base, type: "agent_message", agent: m.agent, role: "tool_use", content: "" });
    } else if (m.part_type === "approval") {
      const e = storedDecision(m);
      if (e) out.push({ ...e, ...base });
    } else if (m.part_type === "reasoning") {
      out.push({ ...base, type: "agent_reasoning", agent: m.agent, content: m.content, duration_ms: storedDurationMs(m.title) });
    } else {
      out.push({ ...base, type: "agent_message", agent: m.agent, role: m.role, content: m.content });
    }
  }
  return out;
}

/** A batch of updates on one view; copies the item list at most once. */
class Folder {
  v: RoomView;
  private itemsCopied = false;
  private index = new Map<string, number>();

  /** The time given to items of live events (stored ones carry their row's). */
  constructor(
    view: RoomView,
    private readonly now?: string,
  ) {
    this.v = { ...view };
  }

  private items(): ChatItem[] {
    if (!this.itemsCopied) {
      this.v.items = this.v.items.slice();
      this.itemsCopied = true;
    }
    return this.v.items;
  }

  private find(key: string): number {
    const cached = this.index.get(key);
    const items = this.v.items;
    if (cached !== undefined && items[cached]?.key === key) return cached;
    for (let i = items.length - 1; i >= 0; i--) {
      if (items[i].key === key) {
        this.index.set(key, i);
        return i;
      }
    }
    return -1;
  }

  private newKey(): string {
    this.v.seq += 1;
    return "e" + this.v.seq;
  }

  /** The event being applied; stored events give their items the row's key and time. */
  private cur: FoldEvent | null = null;

  push(item: Omit<ChatItem, "key"> & { key?: string }): ChatItem {
    const st = this.cur?.stored;
    const extra = st ? { key: "s" + st.id, storedId: Number(st.id) || 0, time: st.time } : this.now && !item.time ? { time: this.now } : {};
    const full = { ...item, ...extra, key: item.key ?? (st ? "s" + st.id : this.newKey()) } as ChatItem;
    const pending = full.kind === "message" && !st ? this.v.pendingUsage[full.agent] : undefined;
    if (pending) {
      full.usage = addUsage(full.usage, pending);
      const rest = { ...this.v.pendingUsage };
      delete rest[full.agent];
      this.v.pendingUsage = rest;
    }
    const items = this.items();
    items.push(full);
    this.index.set(full.key, items.length - 1);
    return full;
  }

  /** Changes one item (a copy); false when there is no item of that key. */
  update(key: string, change: Partial<ChatItem>): boolean {
    const i = this.find(key);
    if (i < 0) return false;
    const items = this.items();
    items[i] = { ...items[i], ...change };
    return true;
  }

  setOpen(sk: string, key: string | undefined) {
    const open = { ...this.v.open };
    if (key === undefined) delete open[sk];
    else open[sk] = key;
    this.v.open = open;
  }

  /** The room went idle: streams still open were stopped, their text stays; open tasks end unfinished. */
  closeAll() {
    this.endTasks();
    for (const key of Object.values(this.v.open)) {
      const i = this.find(key);
      const stopped = i >= 0 && this.v.items[i].kind === "message";
      this.update(key, stopped ? { streaming: false, stopped: true } : { streaming: false });
    }
    this.v.open = {};
  }

  /**
   * The server's answer to a (re)connect. With `streams` it states the text
   * so far of every open stream: an open item takes that text, a missing one
   * is added. With `reset` the events in between are lost: streams that are
   * no longer open end here, marked interrupted, their text as far as it came
   * (the stored history the page reloads replaces them when it holds them).
   */
  resume(e: RoomEvent) {
    if (!e.streams) return;
    const keep = new Set<string>();
    for (const s of e.streams) {
      const sk = streamKey(s.agent, s.role);
      const openKey = this.v.open[sk];
      if (openKey && this.find(openKey) >= 0) {
        this.update(openKey, { content: s.content, streaming: true });
        keep.add(openKey);
      } else {
        const it = this.push({ kind: "message", agent: s.agent, role: s.role, content: s.content, streaming: true });
        this.setOpen(sk, it.key);
        keep.add(it.key);
      }
    }
    if (!e.reset) return;
    for (const [sk, key] of Object.entries(this.v.open)) {
      if (keep.has(key)) continue;
      this.setOpen(sk, undefined);
      this.update(key, { streaming: false, interrupted: true });
    }
  }

  endTasks() {
    const items = this.v.items;
    for (let i = 0; i < items.length; i++) {
      const it = items[i];
      if (it.kind === "task" && !it.done && !it.ended) this.update(it.key, { ended: true });
    }
  }

  echoOfLocal(agent: string, content: string): boolean {
    const items = this.v.items;
    for (let i = items.length - 1; i >= 0; i--) {
      const it = items[i];
      if (it.local === "sent" && it.agent === agent && it.content === content) {
        this.update(it.key, { local: "echoed" });
        return true;
      }
    }
    return false;
  }

  lastMessageOf(agent: string, role: string): string | undefined {
    const items = this.v.items;
    for (let i = items.length - 1; i >= 0; i--) {
      const it = items[i];
      if (it.kind === "message" && it.agent === agent && it.role === role) return it.key;
    }
    return undefined;
  }

  /** Recent activity is what happens live; stored rows do not replay it. */
  activity(agent: string, text: string) {
    if (this.cur?.stored) return;
    const a = this.v.activity.concat({ agent, text });
    this.v.activity = a.length > ACTIVITY_LIMIT ? a.slice(a.length - ACTIVITY_LIMIT) : a;
  }

  /**
   * A result of `agent` (a document it saved, its whole reply) marks its
   * oldest open task done. The store keeps results but not "task_done", so
   * this rule gives the same marks live and after a reload.
   */
  finishTask(agent: string): boolean {
    return this.finishWhere((it) => it.to === agent);
  }

  failTask(agent: string) {
    const items = this.v.items;
    for (let i = 0; i < items.length; i++) {
      const it = items[i];
      if (it.kind === "task" && !it.done && !it.ended && it.to === agent) {
        this.update(it.key, { ended: true, failed: true });
        return;
      }
    }
  }

  /** "task_done" names the task: that one is done (when a result has not already finished it). */
  taskDone(agent: string, task: string) {
    this.finishWhere((it) => it.to === agent && it.task === task);
  }

  private finishWhere(pred: (it: ChatItem) => boolean): boolean {
    const items = this.v.items;
    for (let i = 0; i < items.length; i++) {
      const it = items[i];
      if (it.kind === "task" && !it.done && pred(it)) {
        this.update(it.key, { done: true });
        return true;
      }
    }
    return false;
  }

  /** The oldest user message still waiting for its turn starts. */
  dequeue() {
    const items = this.v.items;
    for (let i = 0; i < items.length; i++) {
      if (items[i].queued) {
        this.update(items[i].key, { queued: false });
        return;
      }
    }
  }

  agentMessage(e: RoomEvent) {
    const agent = e.agent ?? "";
    const role = e.role ?? "";
    const content = e.content ?? "";
    const sk = streamKey(agent, role);
    const openKey = this.v.open[sk];
    if (role === "tool_use") return this.toolUse(e, sk, openKey);
    if (e.streaming) {
      if (openKey && this.find(openKey) >= 0) {
        const i = this.find(openKey);
        this.update(openKey, { content: this.v.items[i].content + content });
      } else {
        const it = this.push({ kind: "message", agent, role, content, streaming: true });
        this.setOpen(sk, it.key);
      }
      return;
    }
    // A closing or whole message.
    if (e.action === "replace") {
      const target = openKey ?? this.lastMessageOf(agent, role);
      if (target && this.update(target, { content, streaming: false, replaced: true })) {
        this.setOpen(sk, undefined);
        return;
      }
      this.setOpen(sk, undefined);
      if (content) this.push({ kind: "message", agent, role, content, streaming: false });
      return;
    }
    if (openKey) {
      // An empty closing text leaves the streamed text as it stands.
      this.update(openKey, content ? { content, streaming: false } : { streaming: false });
      this.setOpen(sk, undefined);
      return;
    }
    if (content) {
      this.push({ kind: "message", agent, role, content, streaming: false });
      // A member whose model call failed ends its open task, marked failed.
      const failed = agent === "system" && role === "error" ? failedAgent(content) : null;
      if (failed) this.failTask(failed);
      // The stopped reply before its notice is marked stopped, live and after a reload.
      const stopped = agent === "system" && role === "error" ? stoppedAgent(content) : null;
      if (stopped) this.markStopped(stopped);
      // The notice after a saved document belongs to that document's work.
      if (role === "member" && !isCompletionNotice(content)) this.finishTask(agent);
    }
  }

  /** A model call's tokens go to the agent's reply that streams now, else to its next message. */
  messageUsage(agent: string, e: Partial<TokenUsage>) {
    for (const [sk, key] of Object.entries(this.v.open)) {
      if (!sk.startsWith(agent + "\u0000")) continue;
      const i = this.find(key);
      if (i < 0 || this.v.items[i].kind !== "message") continue;
      this.update(key, { usage: addUsage(this.v.items[i].usage, e) });
      return;
    }
    this.v.pendingUsage = { ...this.v.pendingUsage, [agent]: addUsage(this.v.pendingUsage[agent], e) };
  }

  /** The agent's last reply of this request ended because the user stopped it. */
  markStopped(agent: string) {
    const items = this.v.items;
    for (let i = items.length - 2; i >= 0; i--) {
      const it = items[i];
      if (it.kind === "message" && it.role === "user") return;
      if (it.kind === "message" && it.agent === agent) {
        if (!it.stopped) this.update(it.key, { stopped: true, streaming: false });
        return;
      }
    }
  }

  /** The request ended: calls after an agent's last reply (its memory update) count for that reply. */
  settleUsage() {
    const pending = this.v.pendingUsage;
    if (!Object.keys(pending).length) return;
    this.v.pendingUsage = {};
    const items = this.v.items;
    for (const [agent, u] of Object.entries(pending)) {
      for (let i = items.length - 1; i >= 0; i--) {
        const it = items[i];
        if (it.kind === "message" && it.role === "user") break;
        if (it.kind === "message" && it.agent === agent) {
          this.update(it.key, { usage: addUsage(it.usage, u) });
          break;
        }
      }
    }
  }

  /** A model's reasoning: fragments into one open item per agent, then the whole. */
  reasoning(e: RoomEvent) {
    const agent = e.agent ?? "";
    const sk = streamKey(agent, "\u0001reasoning");
    const openKey = this.v.open[sk];
    if (this.v.retry?.agent === agent) this.v.retry = null;
    if (e.streaming) {
      if (openKey && this.find(openKey) >= 0) {
        const i = this.find(openKey);
        this.update(openKey, { content: this.v.items[i].content + (e.content ?? "") });
      } else {
        const it = this.push({ kind: "reasoning", agent, role: "reasoning", content: e.content ?? "", streaming: true });
        this.setOpen(sk, it.key);
      }
      return;
    }
    const done = { content: e.content ?? "", streaming: false, durationMs: e.duration_ms };
    if (openKey && this.update(openKey, done)) {
      this.setOpen(sk, undefined);
      return;
    }
    if (e.content) this.push({ kind: "reasoning", agent, role: "reasoning", ...done });
  }

  toolUse(e: RoomEvent, sk: string, openKey: string | undefined) {
    const agent = e.agent ?? "";
    const content = e.content ?? "";
    if (!e.streaming) {
      if (openKey) this.update(openKey, { streaming: false, content: "", progress: undefined });
      this.setOpen(sk, undefined);
      return;
    }
    let key = openKey && this.find(openKey) >= 0 ? openKey : undefined;
    if (!key) {
      key = this.push({ kind: "tool", agent, role: "tool_use", content: "", streaming: true, calls: [] }).key;
      this.setOpen(sk, key);
    }
    const it = this.v.items[this.find(key)];
    if (content === "thinking") {
      this.update(key, { content: "thinking", progress: undefined });
    } else if (content) {
      const names = content
        .split(",")
        .map((s) => s.trim())
        .filter(Boolean);
      this.update(key, { content: "calling", calls: (it.calls ?? []).concat(names) });
      this.activity(agent, "调用工具 " + names.join(", "));
    }
  }

  apply(e: FoldEvent) {
    this.cur = e;
    try {
      this.applyEvent(e);
    } finally {
      this.cur = null;
    }
  }

  private applyEvent(e: FoldEvent) {
    if (e.token_budget) this.v.spend = { tokens: e.request_tokens ?? 0, budget: e.token_budget };
    switch (e.type) {
      case "user_message":
        // A tab's own message, echoed back on a replay, is shown once.
        if (!e.stored && this.echoOfLocal(e.agent ?? "", e.content ?? "")) break;
        this.push({ kind: "message", agent: e.agent ?? "", role: "user", content: e.content ?? "", streaming: false });
        break;
      case "resume":
        this.resume(e);
        break;
      case "agent_message":
        if (this.v.retry?.agent === e.agent) this.v.retry = null;
        this.agentMessage(e);
        break;
      case "agent_reasoning":
        this.reasoning(e);
        break;
      case "model_retry":
        this.v.retry = { agent: e.agent ?? "", retry: e.retry ?? 0, max: e.max_retries ?? 0 };
        break;
      case "room_status":
        // A request starts: its usage is counted from here.
        if (this.v.status === "pending" && e.status && e.status !== "pending") {
          this.v.requestUsage = {};
          this.v.pendingUsage = {};
          this.v.skipped = [];
        }
        this.v.status = e.status || "pending";
        if (this.v.status !== "waiting") this.v.approval = null;
        this.v.activeAgent = e.active_agent ?? "";
        this.v.action = e.action ?? "";
        if (this.v.status === "pending") {
          this.settleUsage();
          this.v.retry = null;
          this.v.command = null;
          this.closeAll();
          this.dequeue();
        } else if (e.active_agent && e.action) this.activity(e.active_agent, e.action);
        break;
      case "task_assign":
        this.push({
          kind: "task",
          agent: e.from ?? "",
          role: "task_assign",
          content: e.task ?? "",
          streaming: false,
          from: e.from ?? "",
          to: e.to ?? "",
          task: e.task ?? "",
          done: false,
        });
        break;
      case "task_done": {
        this.taskDone(e.agent ?? "", e.task ?? "");
        this.activity(e.agent ?? "", "完成任务" + (e.task ? " " + e.task : ""));
        break;
      }
      case "file_read":
        this.activity(e.agent ?? "", "读取 " + (e.filename ?? ""));
        break;
      case "artifact":
        this.push({
          kind: "artifact",
          agent: e.agent ?? "",
          role: "artifact",
          content: e.title ?? "",
          streaming: false,
          filename: e.filename,
          title: e.title || e.filename,
        });
        this.finishTask(e.agent ?? "");
        break;
      case "workspace_file":
        if (e.filename) this.v.files = { ...this.v.files, [e.filename]: (this.v.files[e.filename] ?? 0) + 1 };
        break;
      case "tasks_update":
        this.v.tasks = e.content ?? "";
        break;
      case "token_usage": {
        this.v.tokens = addUsage(this.v.tokens, e);
        const agent = e.agent ?? "";
        this.v.agentTokens = { ...this.v.agentTokens, [agent]: addUsage(this.v.agentTokens[agent], e) };
        this.v.requestUsage = { ...this.v.requestUsage, [agent]: addUsage(this.v.requestUsage[agent], e) };
        this.messageUsage(agent, e);
        break;
      }
      case "approval_request":
        this.v.approval = e.assignments ?? [];
        break;
      case "command_approval":
        this.v.command = { agent: e.agent ?? "", tool: e.action ?? "", command: e.content ?? "" };
        break;
      case "command_decision":
        this.v.command = null;
        break;
      case "approval_decision":
        this.v.approval = null;
        this.push({
          kind: "approval",
          agent: e.agent ?? "",
          role: "approval",
          content: e.content ?? "",
          streaming: false,
          decision: e.action === "rejected" ? "rejected" : "approved",
          proposed: e.assignments ?? [],
          approved: e.approved ?? [],
        });
        break;
      case "mode_change":
        if (e.mode) this.v.mode = e.mode;
        break;
      case "schedule_run":
        this.push({ kind: "schedule", agent: e.agent || "scheduler", role: "user", content: e.content ?? "", streaming: false });
        break;
      case "assignment_skipped":
        this.v.skipped = this.v.skipped.concat({ agent: e.agent ?? "", phase: e.content ?? "" });
        this.activity(e.agent ?? "", `跳过重复分配（第 ${e.content ?? ""} 阶段已执行）`);
        break;
      case "tool_call": {
        // An ended call, shown on the agent's tool row.
        const key = this.v.open[streamKey(e.agent ?? "", "tool_use")];
        if (key && this.find(key) >= 0) {
          const it = this.v.items[this.find(key)];
          this.update(key, { runs: (it.runs ?? []).concat(toolCallOf(e)), progress: undefined });
        }
        break;
      }
      case "tool_progress": {
        // Shown on the agent's running tool row.
        const key = this.v.open[streamKey(e.agent ?? "", "tool_use")];
        if (key && this.find(key) >= 0) this.update(key, { progress: e.content ?? "" });
        break;
      }
      default:
        break;
    }
  }
}

/** The room is idle: tasks still open will not finish (the view after a reload of an idle room). */
export function endOpenTasks(view: RoomView): RoomView {
  const f = new Folder(view);
  f.endTasks();
  return f.v;
}

/** Applies a batch of events in order and returns the new view. */
export function foldEvents(view: RoomView, events: FoldEvent[], now?: string): RoomView {
  if (events.length === 0) return view;
  const f = new Folder(view, now);
  for (const e of events) f.apply(e);
  return f.v;
}

const isSystemNotice = (it: ChatItem) => it.kind === "message" && it.agent === "system" && it.role === "error";

/** An error notice of the server: agent "system", role "error" (but for a stopped reply's notice). */
export function isErrorNotice(it: ChatItem): boolean {
  return isSystemNotice(it) && stoppedAgent(it.content) === null;
}

/** The notice of a reply the user stopped: the agent whose reply it was; null for other items. */
export function stopNoticeAgent(it: ChatItem): string | null {
  return isSystemNotice(it) ? stoppedAgent(it.content) : null;
}

/**
 * For each error notice and stopped reply's notice, the text of the user's
 * last message before it (the message to send again); notices with no user
 * message before them are left out.
 */
export function resendTexts(items: ChatItem[]): Record<string, string> {
  const out: Record<string, string> = {};
  let last: string | undefined;
  for (const it of items) {
    if (it.kind === "message" && it.role === "user") last = it.content;
    else if (isSystemNotice(it) && last !== undefined) out[it.key] = last;
  }
  return out;
}

/**
 * Adds the user's own message, which the server does not echo; sent while
 * the room is busy, it waits for its turn (queued).
 */
export function addUserMessage(view: RoomView, agent: string, content: string, time = new Date().toISOString()): RoomView {
  const f = new Folder(view);
  f.push({ kind: "message", agent, role: "user", content, streaming: false, time, queued: view.status !== "pending", local: "sent" });
  return f.v;
}

/** The items that stored rows fold into, by the same folder as live events. */
export function foldStored(rows: StoredMessage[]): ChatItem[] {
  return foldEvents(emptyView(), eventsFromStored(rows)).items;
}

/**
 * Replaces the stored part of the conversation after a (re)load, keeping
 * items that are still streaming so a reply in progress goes on.
 */
export function withStored(view: RoomView, stored: StoredMessage[]): RoomView {
  const items = foldStored(stored);
  const openKeys = new Set(Object.values(view.open));
  // An interrupted reply stays unless the store holds it (its start).
  const held = (it: ChatItem) =>
    items.some((s) => s.kind === "message" && s.agent === it.agent && s.role === it.role && s.content.startsWith(it.content.slice(0, 200)));
  // A message this tab sent stays unless the store holds it: a load answered
  // before the server stored it must not take it away. Each stored row the
  // view did not show yet accounts for one sent message, oldest first.
  const shown = new Set<number | undefined>(view.items.map((it) => it.storedId).filter((id) => id !== undefined));
  const unclaimed = new Map<string, number>();
  const sentKey = (agent: string, content: string) => agent + "\u0000" + content;
  for (const s of items) {
    if (s.kind !== "message" || s.role !== "user" || shown.has(s.storedId)) continue;
    const k = sentKey(s.agent, s.content);
    unclaimed.set(k, (unclaimed.get(k) ?? 0) + 1);
  }
  const sentAndNotStored = (it: ChatItem) => {
    if (!it.local) return false;
    const k = sentKey(it.agent, it.content);
    const n = unclaimed.get(k) ?? 0;
    if (n > 0) unclaimed.set(k, n - 1);
    return n === 0;
  };
  const live = view.items.filter((it) => {
    const sent = it.local !== undefined && sentAndNotStored(it);
    return openKeys.has(it.key) || (it.interrupted && !held(it)) || sent;
  });
  return { ...view, items: items.concat(live) };
}

/**
 * Puts older stored messages before the ones shown. A task of the older
 * page whose result is already shown is finished by it, as one fold of all
 * rows would have done.
 */
export function prependStored(view: RoomView, older: StoredMessage[]): RoomView {
  const have = new Set(view.items.map((i) => i.key));
  const add = foldStored(older).filter((i) => !have.has(i.key));
  if (add.length === 0) return view;
  const f = new Folder({ ...view, items: add.concat(view.items) });
  // Oldest open task first: the older page's open tasks take the results shown.
  const waiting = new Map<string, string[]>();
  for (const it of add) {
    if (it.kind === "task" && !it.done) waiting.set(it.to ?? "", [...(waiting.get(it.to ?? "") ?? []), it.key]);
  }
  if (waiting.size) {
    // The first result of a member before its next task shown finishes its
    // oldest waiting task, as one fold of all rows would have done.
    const settled = new Set<string>();
    for (const it of view.items) {
      if (it.kind === "task") settled.add(it.to ?? "");
      const result =
        it.kind === "artifact" || (it.kind === "message" && it.role === "member" && !it.streaming && !isCompletionNotice(it.content));
      if (!result || settled.has(it.agent)) continue;
      const queue = waiting.get(it.agent);
      if (queue?.length) f.update(queue.shift()!, { done: true });
      settled.add(it.agent);
    }
  }
  return f.v;
}

/** How one proposed task fared in an approval decision. */
export interface DecidedTask {
  to: string;
  task: string;
  /** "kept" as proposed, "edited" (`task` is the approved text, `was` the proposed one), "dropped", or "rejected" with the rest. */
  fate: "kept" | "edited" | "dropped" | "rejected";
  was?: string;
}

/** The proposed tasks of an "approval" item with what the user did to each. */
export function decidedTasks(it: ChatItem): DecidedTask[] {
  const approved = new Map((it.approved ?? []).map((t) => [t.to, t.task]));
  return (it.proposed ?? []).map((t) => {
    if (it.decision === "rejected") return { to: t.to, task: t.task, fate: "rejected" };
    const now = approved.get(t.to);
    if (now === undefined) return { to: t.to, task: t.task, fate: "dropped" };
    if (now !== t.task) return { to: t.to, task: now, fate: "edited", was: t.task };
    return { to: t.to, task: t.task, fate: "kept" };
  });
}
