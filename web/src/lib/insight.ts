// REST calls of search, fork, export and request timelines, and the
// "focus" hand-over: where a room page should open (a message or a
// document) when a search hit or a timeline bar asks for it.

import { api, ApiError, errorText, noteAccess } from "./api";

export interface SearchHit {
  room: string;
  kind: "message" | "document";
  agent: string;
  time: string;
  message_id?: number;
  role?: string;
  group_id?: number | null;
  position?: number;
  filename?: string;
  /** HTML: the text escaped by the server, matches in <mark>. */
  snippet: string;
  score: number;
}

export interface RequestSummary {
  group_id: number;
  user: string;
  text: string;
  created_at: string;
  start_ms?: number;
  duration_ms?: number;
  status: string | null;
  error?: string;
  prompt_tokens?: number;
  completion_tokens?: number;
  total_tokens?: number;
}

export interface TimelineSpan {
  id: number;
  parent_id: number;
  kind: string;
  name: string;
  agent: string;
  start_ms: number;
  end_ms: number;
  status: string;
  error?: string;
  attrs: Record<string, unknown>;
  message_id?: number;
  position?: number;
}

const enc = encodeURIComponent;

async function call<T>(method: string, path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method, headers: body ? { "Content-Type": "application/json" } : {} };
  if (body) init.body = JSON.stringify(body);
  let res: Response;
  try {
    res = await fetch(path, init);
  } catch (e) {
    throw new ApiError(`无法连接服务器: ${(e as Error).message}`, 0);
  }
  noteAccess(res.status);
  const text = await res.text();
  if (!res.ok) throw new ApiError(errorText(res.status, text), res.status);
  return JSON.parse(text) as T;
}

export const insight = {
  search: (q: string, room?: string) =>
    call<{ query: string; hits: SearchHit[] }>("GET", `/api/search?q=${enc(q)}${room ? "&room=" + enc(room) : ""}`),
  fork: (room: string, messageId: number, name: string) =>
    call<{ id: string; message_id: number }>("POST", `/api/rooms/${enc(room)}/fork`, { message_id: messageId, name }),
  exportUrl: (room: string) => `/api/rooms/${enc(room)}/export`,
  requests: (room: string, limit = 50, offset = 0) =>
    call<RequestSummary[]>("GET", `/api/rooms/${enc(room)}/requests?limit=${limit}&offset=${offset}`),
  timeline: (room: string, group: number) =>
    call<{ room: string; group_id: number; spans: TimelineSpan[] }>("GET", `/api/rooms/${enc(room)}/requests/${group}/timeline`),
  messages: api.messages,
};

/** Where a room page should open. */
export interface Focus {
  room: string;
  messageId?: number;
  position?: number;
  file?: string;
}

let pending: Focus | null = null;
const listeners = new Set<(f: Focus) => void>();

/** Asks the room page of `f.room` to show the message or document (now, or once it opens). */
export function requestFocus(f: Focus) {
  pending = f;
  for (const l of listeners) l(f);
}

/** The focus waiting for `room`, taken (so it is used once). */
export function takeFocus(room: string): Focus | null {
  if (!pending || pending.room !== room) return null;
  const f = pending;
  pending = null;
  return f;
}

/** Calls `fn` with each focus asked for while subscribed. */
export function onFocus(fn: (f: Focus) => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

/** Scrolls the shown message into view and marks it for a moment. */
export function highlightMessage(id: number, tries = 20) {
  const el = document.querySelector(`[data-mid="${id}"]`);
  if (!el) {
    if (tries > 0) setTimeout(() => highlightMessage(id, tries - 1), 50);
    return;
  }
  el.scrollIntoView({ block: "center" });
  // The message takes the focus (the keyboard goes on from there).
  if (el instanceof HTMLElement) {
    if (!el.hasAttribute("tabindex")) el.setAttribute("tabindex", "-1");
    el.focus({ preventScroll: true });
  }
  el.classList.add("highlight");
  setTimeout(() => el.classList.remove("highlight"), 4000);
}
