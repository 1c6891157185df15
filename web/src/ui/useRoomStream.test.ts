import { describe, expect, it } from "vitest";
import type { RoomAction } from "../lib/roomState";
import type { SocketHandlers } from "../lib/socket";
import type { RoomEvent } from "../lib/types";
import { RoomStream, type StoredLoad } from "./useRoomStream";

/** A stream over fakes: frames run when `frame()` says, loads answer when `answer()` says. */
function harness() {
  const log: string[] = [];
  let handlers!: SocketHandlers;
  let open = false;
  const frames = new Map<number, () => void>();
  let nextFrame = 0;
  const loads: ((l: StoredLoad) => void)[] = [];
  const s = new RoomStream({
    dispatch: (a: RoomAction) =>
      log.push(
        a.type === "events"
          ? "events:" + a.events.map((e) => e.content ?? e.type).join(",")
          : a.type + ":" + (a as { tasks?: string }).tasks,
      ),
    load: () => {
      log.push("load");
      return new Promise((resolve) => loads.push(resolve));
    },
    socket: (h) => {
      handlers = h;
      return {
        send: (m) => (open ? (log.push("send:" + m.type), true) : false),
        retryNow: () => log.push("retry"),
        close: () => log.push("socket closed"),
      };
    },
    onConn: (st, ms) => log.push("conn:" + st + (ms !== undefined ? ":" + ms : "")),
    onReconnected: () => log.push("reconnected"),
    requestFrame: (fn) => {
      frames.set(++nextFrame, fn);
      return nextFrame;
    },
    cancelFrame: (id) => frames.delete(id),
    now: () => "t",
  });
  const ev = (content: string, extra: Partial<RoomEvent> = {}): RoomEvent => ({ type: "agent_message", room_id: "r", content, ...extra });
  return {
    s,
    log,
    frames,
    event: (e: RoomEvent) => handlers.onEvent(e),
    ev,
    open: (again: boolean) => {
      open = true;
      handlers.onState("open");
      handlers.onOpen(again);
    },
    drop: (ms: number) => {
      open = false;
      handlers.onState("closed", ms);
    },
    frame: () => {
      const fns = [...frames.values()];
      frames.clear();
      fns.forEach((f) => f());
    },
    answer: async (ok: boolean, tasks = "md") => {
      loads.shift()!({ ok, action: { type: "loaded", tasks } });
      await Promise.resolve();
      await Promise.resolve();
    },
  };
}

describe("a room's stream", () => {
  it("folds the events of one frame in one batch", () => {
    const h = harness();
    h.event(h.ev("a"));
    h.event(h.ev("b"));
    expect(h.frames.size).toBe(1);
    h.frame();
    h.event(h.ev("c"));
    h.frame();
    expect(h.log.filter((l) => l.startsWith("events"))).toEqual(["events:a,b", "events:c"]);
  });

  it("folds the events that came during a load before the stored state", async () => {
    const h = harness();
    h.event(h.ev("early"));
    await h.answer(true, "first");
    expect(h.log).toEqual(["load", "events:early", "loaded:first"]);
    expect(h.frames.size).toBe(0);
  });

  it("loads on open only when no load has succeeded, and again on a reset", async () => {
    const h = harness();
    await h.answer(false); // the server was away
    h.open(false);
    await h.answer(true, "second");
    h.drop(800);
    h.open(true);
    h.event({ type: "resume", room_id: "r", reset: true });
    await h.answer(true, "third");
    expect(h.log).toEqual([
      "load",
      "loaded:md",
      "conn:open",
      "load",
      "loaded:second",
      "conn:closed:800",
      "conn:open",
      "reconnected",
      "load",
      "events:resume",
      "loaded:third",
    ]);
  });

  it("sends only while open, and nothing reaches the view after close", async () => {
    const h = harness();
    expect(h.s.send({ type: "user_message" })).toBe(false);
    h.open(false);
    expect(h.s.send({ type: "user_message" })).toBe(true);
    h.event(h.ev("late"));
    h.s.close();
    h.frame();
    await h.answer(true);
    expect(h.s.send({ type: "stop" })).toBe(false);
    expect(h.log).toEqual(["load", "conn:open", "load", "send:user_message", "socket closed"]);
  });
});
