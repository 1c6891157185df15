import { describe, expect, it } from "vitest";
import { backoffDelay, RoomSocket, roomSocketURL } from "./socket";

class FakeWS {
  readyState = 0;
  sent: string[] = [];
  onopen: ((e: unknown) => void) | null = null;
  onclose: ((e: unknown) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  constructor(readonly url: string) {}
  send(d: string) {
    this.sent.push(d);
  }
  close() {
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  drop() {
    this.readyState = 3;
    this.onclose?.({});
  }
}

function harness() {
  const sockets: FakeWS[] = [];
  const timers: { fn: () => void; ms: number; id: number }[] = [];
  let id = 0;
  const log: string[] = [];
  const events: unknown[] = [];
  const s = new RoomSocket(
    "ws://h/ws/r",
    {
      onEvent: (e) => events.push(e),
      onOpen: (again) => log.push(again ? "on:reopen" : "on:open"),
      onState: (st, ms) => log.push(st + (ms !== undefined ? ":" + ms : "")),
    },
    {
      create: (url) => {
        const w = new FakeWS(url);
        sockets.push(w);
        return w;
      },
      setTimeout: (fn, ms) => {
        timers.push({ fn, ms, id: ++id });
        return id;
      },
      clearTimeout: (t) => {
        const i = timers.findIndex((x) => x.id === t);
        if (i >= 0) timers.splice(i, 1);
      },
      rand: () => 1,
    },
  );
  const fire = () => timers.shift()!.fn();
  return { s, sockets, timers, log, events, fire };
}

describe("backoffDelay", () => {
  it("doubles from the base, stays capped and jitters within the upper half", () => {
    expect([0, 1, 2, 3].map((a) => backoffDelay(a, 500, 15000, () => 1))).toEqual([500, 1000, 2000, 4000]);
    expect(backoffDelay(20, 500, 15000, () => 1)).toBe(15000);
    expect(backoffDelay(3, 500, 15000, () => 0)).toBe(2000);
  });
});

describe("RoomSocket", () => {
  it("reconnects with growing delays and reports the reopen so the room reloads", () => {
    const h = harness();
    h.sockets[0].open();
    h.sockets[0].drop();
    expect(h.timers.map((t) => t.ms)).toEqual([500]);
    h.fire();
    h.sockets[1].drop(); // failed attempt
    expect(h.timers.map((t) => t.ms)).toEqual([1000]);
    h.fire();
    h.sockets[2].open();
    expect(h.log.filter((l) => l.startsWith("on:"))).toEqual(["on:open", "on:reopen"]);
    h.sockets[2].drop();
    expect(h.timers.map((t) => t.ms)).toEqual([500]); // back to the base after a success
  });

  it("delivers parsed events, ignores junk and sends only when open", () => {
    const h = harness();
    expect(h.s.send({ type: "stop" })).toBe(false);
    h.sockets[0].open();
    h.sockets[0].onmessage?.({ data: "not json" });
    h.sockets[0].onmessage?.({ data: JSON.stringify({ type: "room_status", room_id: "r", status: "pending" }) });
    h.sockets[0].onmessage?.({ data: JSON.stringify({ nope: 1 }) });
    expect(h.events).toEqual([{ type: "room_status", room_id: "r", status: "pending" }]);
    expect(h.s.send({ type: "set_mode", mode: "build" })).toBe(true);
    expect(JSON.parse(h.sockets[0].sent[0])).toEqual({ type: "set_mode", mode: "build" });
  });

  it("stops reconnecting once closed, and retryNow skips the wait", () => {
    const h = harness();
    h.sockets[0].drop();
    h.s.retryNow();
    expect(h.sockets).toHaveLength(2);
    expect(h.timers).toHaveLength(0);
    h.s.close();
    h.sockets[1].drop();
    expect(h.timers).toHaveLength(0);
  });

  it("asks for the events after the last one it saw on every reconnect", () => {
    const h = harness();
    expect(h.sockets[0].url).toBe("ws://h/ws/r?since=0");
    h.sockets[0].open();
    const msg = (o: object) => h.sockets[h.sockets.length - 1].onmessage?.({ data: JSON.stringify(o) });
    msg({ type: "resume", room_id: "r", seq: 7, epoch: "e 1", streams: [] });
    msg({ type: "agent_message", room_id: "r", agent: "b", role: "master", content: "x", streaming: true, seq: 9 });
    h.sockets[0].drop();
    h.fire();
    expect(h.sockets[1].url).toBe("ws://h/ws/r?since=9&epoch=e%201");
    // A reset answer moves the number to where the server stands.
    h.sockets[1].open();
    msg({ type: "resume", room_id: "r", seq: 3, epoch: "e2", reset: true, streams: [] });
    h.sockets[1].drop();
    h.fire();
    expect(h.sockets[2].url).toBe("ws://h/ws/r?since=3&epoch=e2");
    expect(h.events.map((e) => (e as { type: string }).type)).toEqual(["resume", "agent_message", "resume"]);
  });

  it("builds the room address from the page location", () => {
    expect(roomSocketURL({ protocol: "https:", host: "x:1" }, "a b")).toBe("wss://x:1/ws/a%20b");
    expect(roomSocketURL({ protocol: "http:", host: "x" }, "r")).toBe("ws://x/ws/r");
  });
});
