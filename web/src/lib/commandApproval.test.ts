import { describe, expect, it } from "vitest";
import { emptyView, foldEvents } from "./fold";
import type { RoomEvent } from "./types";

const ev = (e: Partial<RoomEvent>): RoomEvent => ({ type: "agent_message", room_id: "r", ...e });
const waiting = ev({ type: "command_approval", agent: "alice", action: "skill_shell", content: "rm -rf build" });

describe("a skill command waiting for the user", () => {
  it("is shown until its decision or the request's end, whatever the other members show", () => {
    const cases: { name: string; after: RoomEvent[]; shown: boolean }[] = [
      { name: "waiting", after: [], shown: true },
      { name: "another member works meanwhile", after: [ev({ type: "room_status", status: "working", active_agent: "bob" })], shown: true },
      { name: "decided", after: [ev({ type: "command_decision", agent: "alice", action: "run" })], shown: false },
      { name: "the request ended", after: [ev({ type: "room_status", status: "pending" })], shown: false },
    ];
    for (const c of cases) {
      const view = foldEvents(emptyView(), [waiting, ...c.after]);
      expect(view.command, c.name).toEqual(c.shown ? { agent: "alice", tool: "skill_shell", command: "rm -rf build" } : null);
    }
  });
});
