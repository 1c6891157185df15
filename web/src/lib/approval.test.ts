import { describe, expect, it } from "vitest";
import { emptyView, foldEvents } from "./fold";
import type { RoomEvent } from "./types";

const ev = (e: Partial<RoomEvent>): RoomEvent => ({ type: "agent_message", room_id: "r", ...e });

describe("approval and spend in the room view", () => {
  const proposed = [
    { to: "alice", task: "调研" },
    { to: "bob", task: "写作" },
  ];

  it("keeps the proposed tasks while the room waits and drops them when work goes on", () => {
    let v = foldEvents(emptyView(), [
      ev({ type: "approval_request", agent: "boss", assignments: proposed }),
      ev({ type: "room_status", status: "waiting", active_agent: "boss", action: "等待用户审批任务分配" }),
    ]);
    expect(v.approval).toEqual(proposed);
    expect(v.status).toBe("waiting");
    v = foldEvents(v, [ev({ type: "room_status", status: "working", active_agent: "alice", action: "调研" })]);
    expect(v.approval).toBeNull();
  });

  it("a stop ends the wait", () => {
    const v = foldEvents(emptyView(), [
      ev({ type: "approval_request", assignments: proposed }),
      ev({ type: "room_status", status: "waiting" }),
      ev({ type: "room_status", status: "pending" }),
    ]);
    expect(v.approval).toBeNull();
  });

  it("follows the request's spend only when the room has a limit", () => {
    let v = foldEvents(emptyView(), [ev({ type: "token_usage", agent: "boss", total_tokens: 30 })]);
    expect(v.spend).toBeNull();
    v = foldEvents(v, [
      ev({ type: "token_usage", agent: "boss", total_tokens: 100, request_tokens: 100, token_budget: 450 }),
      ev({ type: "token_usage", agent: "alice", total_tokens: 400, request_tokens: 500, token_budget: 450 }),
    ]);
    expect(v.spend).toEqual({ tokens: 500, budget: 450 });
    expect(v.tokens.total_tokens).toBe(530);
  });
});
