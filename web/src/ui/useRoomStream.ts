// A room's live view: the WebSocket's events folded once per animation
// frame, the stored history loaded when the room opens and again when the
// server answers a reconnect with "reset" (the events in between are lost).
// RoomStream does the work with its parts injected, so it is tested without
// a browser; useRoomStream binds it to a component.

import { useEffect, useReducer, useRef, useState } from "preact/hooks";
import { emptyView, type RoomView } from "../lib/fold";
import { dismissConnectionErrors, notify } from "../lib/notify";
import { roomReducer, type RoomAction } from "../lib/roomState";
import { RoomSocket, roomSocketURL, type SocketHandlers, type SocketState } from "../lib/socket";
import type { RoomEvent } from "../lib/types";

export type LoadedAction = Extract<RoomAction, { type: "loaded" }>;

/** What a load of the stored state gives: the view's change, and whether the history came. */
export interface StoredLoad {
  action: LoadedAction;
  ok: boolean;
}

export interface StreamSocket {
  send(msg: Record<string, unknown>): boolean;
  retryNow(): void;
  close(): void;
}

export interface StreamParts {
  dispatch(a: RoomAction): void;
  /** Fetches the room's stored state. */
  load(): Promise<StoredLoad>;
  socket(h: SocketHandlers): StreamSocket;
  onConn(s: SocketState, retryInMs?: number): void;
  /** The socket opened again after it was lost. */
  onReconnected(): void;
  requestFrame(fn: () => void): number;
  cancelFrame(id: number): void;
  now(): string;
}

export class RoomStream {
  private queue: RoomEvent[] = [];
  private frame = 0;
  /** The stored history has been loaded since the room opened. */
  private loaded = false;
  private closed = false;
  private readonly sock: StreamSocket;
  /** Settles once the first load is done. */
  readonly firstLoad: Promise<void>;

  constructor(private readonly p: StreamParts) {
    this.firstLoad = this.reload();
    this.sock = p.socket({
      onEvent: (e) => {
        this.enqueue(e);
        if (e.type === "resume" && e.reset) void this.reload();
      },
      onOpen: (again) => {
        if (again) p.onReconnected();
        // A room opened while the server was away loads now.
        if (!this.loaded) void this.reload();
      },
      onState: (s, retry) => p.onConn(s, retry),
    });
  }

  private enqueue(e: RoomEvent) {
    this.queue.push(e);
    if (!this.frame) this.frame = this.p.requestFrame(() => this.flush());
  }

  /** Folds the events that wait now (before a change that must come after them). */
  flush() {
    if (this.frame) this.p.cancelFrame(this.frame);
    this.frame = 0;
    const batch = this.queue;
    if (!batch.length || this.closed) return;
    this.queue = [];
    this.p.dispatch({ type: "events", events: batch, now: this.p.now() });
  }

  /** Loads the stored state again; events that came before the answer are folded first. */
  async reload(): Promise<void> {
    const r = await this.p.load();
    if (this.closed) return;
    this.flush();
    this.loaded = r.ok;
    this.p.dispatch(r.action);
  }

  /** Sends one message to the room; false when the socket is not open. */
  send(msg: Record<string, unknown>): boolean {
    return !this.closed && this.sock.send(msg);
  }

  retryNow() {
    this.sock.retryNow();
  }

  close() {
    this.closed = true;
    this.sock.close();
    if (this.frame) this.p.cancelFrame(this.frame);
    this.frame = 0;
    this.queue = [];
  }
}

export interface Conn {
  s: SocketState;
  /** While closed: the back-off before the next attempt, in ms. */
  retry?: number;
  /** When the next attempt to connect starts (Date.now() time), while closed. */
  retryAt?: number;
}

/**
 * The view of room `roomId` and its connection. `load` fetches the stored
 * state (it may change the caller's own state too); `onFirstLoad` runs once
 * the room's first load is done.
 */
export function useRoomStream(roomId: string, load: () => Promise<StoredLoad>, onFirstLoad?: () => void) {
  const [view, dispatch] = useReducer(roomReducer, undefined, emptyView);
  const [conn, setConn] = useState<Conn>({ s: "connecting" });
  const stream = useRef<RoomStream | null>(null);
  const loadRef = useRef(load);
  loadRef.current = load;
  const firstRef = useRef(onFirstLoad);
  firstRef.current = onFirstLoad;

  useEffect(() => {
    dispatch({ type: "reset" });
    const s = new RoomStream({
      dispatch,
      load: () => loadRef.current(),
      socket: (h) => new RoomSocket(roomSocketURL(location, roomId), h),
      onConn: (st, retry) => setConn({ s: st, retry, retryAt: retry === undefined ? undefined : Date.now() + retry }),
      onReconnected: () => {
        dismissConnectionErrors();
        notify("已重新连接，正在同步…", "info");
      },
      requestFrame: (fn) => requestAnimationFrame(fn),
      cancelFrame: (id) => cancelAnimationFrame(id),
      now: () => new Date().toISOString(),
    });
    stream.current = s;
    void s.firstLoad.then(() => firstRef.current?.());
    return () => s.close();
  }, [roomId]);

  // Stable for the component's life: they act on the room's current stream.
  const [actions] = useState(() => ({
    send: (msg: Record<string, unknown>) => stream.current?.send(msg) ?? false,
    flush: () => stream.current?.flush(),
    reload: () => stream.current?.reload() ?? Promise.resolve(),
    retryNow: () => stream.current?.retryNow(),
  }));
  return { view: view as RoomView, dispatch, conn, ...actions };
}
