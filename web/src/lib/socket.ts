// A room's WebSocket that reconnects by itself with capped, jittered
// exponential back-off, and resumes the room's event stream: every
// connection asks for what came after the last event it saw (`since`), so a
// reconnect continues where the last one stopped. The socket class and
// timers are injectable for tests.

import type { RoomEvent } from "./types";

export function backoffDelay(attempt: number, base = 500, max = 15000, rand: () => number = Math.random): number {
  const exp = Math.min(max, base * Math.pow(2, Math.max(0, attempt)));
  return Math.round(exp / 2 + (rand() * exp) / 2);
}

export type SocketState = "connecting" | "open" | "closed";

export interface SocketHandlers {
  onEvent(e: RoomEvent): void;
  /** Called on every open; `reconnected` is false for the first one. */
  onOpen(reconnected: boolean): void;
  onState(s: SocketState, retryInMs?: number): void;
}

interface WSLike {
  readyState: number;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  send(data: string): void;
  close(): void;
}

export interface SocketDeps {
  create(url: string): WSLike;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(t: unknown): void;
  rand?: () => number;
}

const browserDeps = (): SocketDeps => ({
  create: (url) => new WebSocket(url) as unknown as WSLike,
  setTimeout: (fn, ms) => window.setTimeout(fn, ms),
  clearTimeout: (t) => window.clearTimeout(t as number),
});

export function roomSocketURL(loc: { protocol: string; host: string }, roomId: string): string {
  const proto = loc.protocol === "https:" ? "wss:" : "ws:";
  return `${proto}//${loc.host}/ws/${encodeURIComponent(roomId)}`;
}

/** The address with the resume query: `since` the last event seen (0: none yet). */
export function resumeURL(url: string, since: number, epoch: string): string {
  const q = "since=" + since + (epoch ? "&epoch=" + encodeURIComponent(epoch) : "");
  return url + (url.includes("?") ? "&" : "?") + q;
}

export class RoomSocket {
  private ws: WSLike | null = null;
  private lastSeq = 0;
  private epoch = "";
  private attempt = 0;
  private opened = false;
  private timer: unknown = null;
  private stopped = false;
  private readonly deps: SocketDeps;

  constructor(
    private readonly url: string,
    private readonly h: SocketHandlers,
    deps?: SocketDeps,
  ) {
    this.deps = deps ?? browserDeps();
    this.connect();
  }

  private connect() {
    if (this.stopped) return;
    this.h.onState("connecting");
    let ws: WSLike;
    try {
      ws = this.deps.create(resumeURL(this.url, this.lastSeq, this.epoch));
    } catch {
      this.scheduleRetry();
      return;
    }
    this.ws = ws;
    ws.onopen = () => {
      const again = this.opened;
      this.opened = true;
      this.attempt = 0;
      this.h.onState("open");
      this.h.onOpen(again);
    };
    ws.onmessage = (ev) => {
      if (typeof ev.data !== "string") return;
      let e: RoomEvent;
      try {
        e = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (!e || typeof e.type !== "string") return;
      if (e.type === "resume" && typeof e.epoch === "string") this.epoch = e.epoch;
      if (typeof e.seq === "number") this.lastSeq = e.seq;
      this.h.onEvent(e);
    };
    ws.onerror = () => {
      /* onclose follows */
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.scheduleRetry();
    };
  }

  private scheduleRetry() {
    if (this.stopped) return;
    const d = backoffDelay(this.attempt, 500, 15000, this.deps.rand);
    this.attempt += 1;
    this.h.onState("closed", d);
    this.timer = this.deps.setTimeout(() => {
      this.timer = null;
      this.connect();
    }, d);
  }

  /** Sends one message; false when the socket is not open. */
  send(msg: Record<string, unknown>): boolean {
    if (!this.ws || this.ws.readyState !== 1) return false;
    this.ws.send(JSON.stringify(msg));
    return true;
  }

  /** Reconnects at once (after the user asks to). */
  retryNow() {
    if (this.ws || this.stopped) return;
    if (this.timer !== null) this.deps.clearTimeout(this.timer);
    this.timer = null;
    this.connect();
  }

  close() {
    this.stopped = true;
    if (this.timer !== null) this.deps.clearTimeout(this.timer);
    const ws = this.ws;
    this.ws = null;
    if (ws) ws.close();
  }
}
