// Folds room events into the conversation the UI shows. Pure: the same events
// always give the same view, so it is tested without a browser.

import type { RoomEvent, StoredMessage, TokenUsage } from "./types";

export type ItemKind = "message" | "tool" | "task" | "artifact" | "schedule";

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
  from?: string;
  to?: string;
  task?: string;
  done?: boolean;
  filename?: string;
  title?: string;
  /** Tool names called in a tool-use run, in order. */
  calls?: string[];
  /** Row id when the item came from the message store. */
  storedId?: number;
  time?: string;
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
  };
}

const streamKey = (agent: string, role: string) => agent + "\u0000" + role;

/** Turns one stored message row into a conversation item. */
export function itemFromStored(m: StoredMessage): ChatItem {
  const id = typeof m.id === "number" ? m.id : Number(m.id) || 0;
  const base = { key: "s" + m.id, agent: m.agent, role: m.role, content: m.content, streaming: false, storedId: id, time: m.created_at };
  if (m.role === "task_assign") {
    return { ...base, kind: "task", from: m.agent, to: m.title ?? "", task: m.content };
  }
  if (m.role === "artifact") {
    return { ...base, kind: "artifact", filename: m.filename, title: m.title || m.content };
  }
  if (m.part_type === "document" && m.filename) {
    return { ...base, kind: "artifact", filename: m.filename, title: m.title || m.content };
  }
  return { ...base, kind: "message" };
}

/** A batch of updates on one view; copies the item list at most once. */
class Folder {
  v: RoomView;
  private itemsCopied = false;
  private index = new Map<string, number>();

  constructor(view: RoomView) {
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

  push(item: Omit<ChatItem, "key"> & { key?: string }): ChatItem {
    const full = { ...item, key: item.key ?? this.newKey() } as ChatItem;
    const items = this.items();
    items.push(full);
    this.index.set(full.key, items.length - 1);
    return full;
  }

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

  /** The room went idle: streams still open were stopped, their text stays. */
  closeAll() {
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
   * no longer open leave the view (their final text comes with the stored
   * history the page reloads).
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
      const i = this.find(key);
      if (i >= 0) {
        this.items().splice(i, 1);
        this.index.clear();
      }
    }
  }

  lastMessageOf(agent: string, role: string): string | undefined {
    const items = this.v.items;
    for (let i = items.length - 1; i >= 0; i--) {
      const it = items[i];
      if (it.kind === "message" && it.agent === agent && it.role === role) return it.key;
    }
    return undefined;
  }

  activity(agent: string, text: string) {
    const a = this.v.activity.concat({ agent, text });
    this.v.activity = a.length > ACTIVITY_LIMIT ? a.slice(a.length - ACTIVITY_LIMIT) : a;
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
    if (content) this.push({ kind: "message", agent, role, content, streaming: false });
  }

  toolUse(e: RoomEvent, sk: string, openKey: string | undefined) {
    const agent = e.agent ?? "";
    const content = e.content ?? "";
    if (!e.streaming) {
      if (openKey) this.update(openKey, { streaming: false, content: "" });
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
      this.update(key, { content: "thinking" });
    } else if (content) {
      const names = content.split(",").map((s) => s.trim()).filter(Boolean);
      this.update(key, { content: "calling", calls: (it.calls ?? []).concat(names) });
      this.activity(agent, "调用工具 " + names.join(", "));
    }
  }

  apply(e: RoomEvent) {
    switch (e.type) {
      case "resume":
        this.resume(e);
        break;
      case "agent_message":
        this.agentMessage(e);
        break;
      case "room_status":
        this.v.status = e.status || "pending";
        this.v.activeAgent = e.active_agent ?? "";
        this.v.action = e.action ?? "";
        if (this.v.status === "pending") this.closeAll();
        else if (e.active_agent && e.action) this.activity(e.active_agent, e.action);
        break;
      case "task_assign":
        this.push({ kind: "task", agent: e.from ?? "", role: "task_assign", content: e.task ?? "", streaming: false, from: e.from ?? "", to: e.to ?? "", task: e.task ?? "", done: false });
        break;
      case "task_done": {
        const items = this.v.items;
        for (let i = items.length - 1; i >= 0; i--) {
          const it = items[i];
          if (it.kind === "task" && it.to === e.agent && it.done === false) {
            this.update(it.key, { done: true });
            break;
          }
        }
        this.activity(e.agent ?? "", "完成任务" + (e.task ? " " + e.task : ""));
        break;
      }
      case "file_read":
        this.activity(e.agent ?? "", "读取 " + (e.filename ?? ""));
        break;
      case "artifact":
        this.push({ kind: "artifact", agent: e.agent ?? "", role: "artifact", content: e.title ?? "", streaming: false, filename: e.filename, title: e.title || e.filename });
        break;
      case "workspace_file":
        if (e.filename) this.v.files = { ...this.v.files, [e.filename]: (this.v.files[e.filename] ?? 0) + 1 };
        break;
      case "tasks_update":
        this.v.tasks = e.content ?? "";
        break;
      case "token_usage": {
        const add = (t: TokenUsage): TokenUsage => ({
          prompt_tokens: t.prompt_tokens + (e.prompt_tokens ?? 0),
          completion_tokens: t.completion_tokens + (e.completion_tokens ?? 0),
          total_tokens: t.total_tokens + (e.total_tokens ?? 0),
        });
        this.v.tokens = add(this.v.tokens);
        const agent = e.agent ?? "";
        this.v.agentTokens = { ...this.v.agentTokens, [agent]: add(this.v.agentTokens[agent] ?? { prompt_tokens: 0, completion_tokens: 0, total_tokens: 0 }) };
        break;
      }
      case "mode_change":
        if (e.mode) this.v.mode = e.mode;
        break;
      case "schedule_run":
        this.push({ kind: "schedule", agent: e.agent || "scheduler", role: "user", content: e.content ?? "", streaming: false });
        break;
      default:
        break;
    }
  }
}

/** Applies a batch of events in order and returns the new view. */
export function foldEvents(view: RoomView, events: RoomEvent[]): RoomView {
  if (events.length === 0) return view;
  const f = new Folder(view);
  for (const e of events) f.apply(e);
  return f.v;
}

/** An error notice of the server: agent "system", role "error". */
export function isErrorNotice(it: ChatItem): boolean {
  return it.kind === "message" && it.agent === "system" && it.role === "error";
}

/**
 * For each error notice, the text of the user's last message before it (the
 * message to send again); notices with no user message before them are left out.
 */
export function resendTexts(items: ChatItem[]): Record<string, string> {
  const out: Record<string, string> = {};
  let last: string | undefined;
  for (const it of items) {
    if (it.kind === "message" && it.role === "user") last = it.content;
    else if (isErrorNotice(it) && last !== undefined) out[it.key] = last;
  }
  return out;
}

/** Adds the user's own message, which the server does not echo. */
export function addUserMessage(view: RoomView, agent: string, content: string): RoomView {
  const f = new Folder(view);
  f.push({ kind: "message", agent, role: "user", content, streaming: false });
  return f.v;
}

/**
 * Replaces the stored part of the conversation after a (re)load, keeping
 * items that are still streaming so a reply in progress goes on.
 */
export function withStored(view: RoomView, stored: StoredMessage[]): RoomView {
  const items = stored.map(itemFromStored);
  const openKeys = new Set(Object.values(view.open));
  const live = view.items.filter((it) => openKeys.has(it.key));
  return { ...view, items: items.concat(live) };
}

/** Puts older stored messages before the ones shown. */
export function prependStored(view: RoomView, older: StoredMessage[]): RoomView {
  const have = new Set(view.items.map((i) => i.key));
  const add = older.map(itemFromStored).filter((i) => !have.has(i.key));
  return { ...view, items: add.concat(view.items) };
}
