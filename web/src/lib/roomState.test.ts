import { describe, expect, it } from "vitest";
import { emptyView } from "./fold";
import { roomReducer, type RoomAction } from "./roomState";
import type { StoredMessage } from "./types";

const row = (id: number, role: string, agent: string, content: string): StoredMessage =>
  ({ id, role, agent, content, created_at: "2026-01-01 10:00:00" }) as StoredMessage;

describe("roomReducer", () => {
  it("folds live events, the stored history and the user's messages into one view", () => {
    const steps: RoomAction[] = [
      { type: "loaded", rows: [row(2, "user", "me", "hi"), row(3, "master", "lead", "hello")], status: "busy", mode: "" },
      {
        type: "events",
        now: "t",
        events: [{ type: "agent_message", room_id: "r", agent: "lead", role: "master", content: "on", streaming: true }],
      },
      { type: "user", agent: "me", content: "more" },
      { type: "older", rows: [row(1, "user", "me", "first")] },
    ];
    const v = steps.reduce(roomReducer, emptyView());
    expect(v.items.map((i) => [i.role, i.content, !!i.queued])).toEqual([
      ["user", "first", false],
      ["user", "hi", false],
      ["master", "hello", false],
      ["master", "on", false],
      ["user", "more", true],
    ]);
    expect([v.status, v.mode]).toEqual(["busy", "plan"]);
  });

  it.each(["pending", "working"])("a load takes the room's mode, idle or busy (%s)", (status) => {
    expect(roomReducer(emptyView(), { type: "loaded", rows: [], status, mode: "build" }).mode).toBe("build");
  });

  it("a reload keeps the reply still streaming and what it does not state; reset empties", () => {
    let v = roomReducer(emptyView(), {
      type: "events",
      now: "t",
      events: [{ type: "agent_message", room_id: "r", agent: "lead", role: "master", content: "part", streaming: true }],
    });
    v = roomReducer({ ...v, tasks: "T" }, { type: "loaded", rows: [row(1, "user", "me", "q")] });
    expect(v.items.map((i) => i.content)).toEqual(["q", "part"]);
    expect(v.tasks).toBe("T");
    expect(roomReducer(v, { type: "reset" })).toEqual(emptyView());
  });

  it("a task left open when the room goes idle ends, live and after a reload", () => {
    const assign = { type: "task_assign", room_id: "r", from: "lead", to: "writer", task: "写" } as const;
    const live = roomReducer(emptyView(), {
      type: "events",
      now: "t",
      events: [assign, { type: "room_status", room_id: "r", status: "pending" }],
    });
    expect(live.items.map((i) => [i.kind, !!i.done, !!i.ended])).toEqual([["task", false, true]]);
    const rows = [{ ...row(1, "task_assign", "lead", "写"), title: "writer" }];
    const busy = roomReducer(emptyView(), { type: "loaded", rows, status: "working" });
    expect(busy.items[0].ended).toBeFalsy();
    expect(roomReducer(emptyView(), { type: "loaded", rows, status: "pending" }).items[0].ended).toBe(true);
  });

  it("a member whose model call failed ends its task, marked failed", () => {
    const v = roomReducer(emptyView(), {
      type: "events",
      now: "t",
      events: [
        { type: "task_assign", room_id: "r", from: "lead", to: "writer", task: "写" },
        { type: "task_assign", room_id: "r", from: "lead", to: "critic", task: "评" },
        { type: "agent_message", room_id: "r", agent: "system", role: "error", content: "writer 调用模型失败: status 401: bad key" },
      ],
    });
    expect(v.items.filter((i) => i.kind === "task").map((i) => [i.to, !!i.failed, !!i.ended])).toEqual([
      ["writer", true, true],
      ["critic", false, false],
    ]);
  });

  it("another tab's message is shown; this tab's own, echoed back, once", () => {
    const echo = (content: string) => ({ type: "user_message", room_id: "r", agent: "me", content });
    let v = roomReducer(emptyView(), { type: "user", agent: "me", content: "甲" });
    v = roomReducer(v, { type: "events", now: "t", events: [echo("甲"), echo("乙"), echo("乙")] });
    expect(v.items.map((i) => i.content)).toEqual(["甲", "乙", "乙"]);
  });
});
