import { describe, expect, it } from "vitest";
import { emptyView, foldEvents, foldStored } from "./fold";
import { reasoningLabel, retryText } from "./reasoning";
import type { RoomEvent } from "./types";

const ev = (e: Partial<RoomEvent>): RoomEvent => ({ type: "agent_message", room_id: "r", ...e });
const think = (agent: string, content: string) => ev({ type: "agent_reasoning", agent, content, streaming: true });

describe("reasoning", () => {
  it("folds fragments into one block per agent above the answer, then the whole", () => {
    const v = foldEvents(emptyView(), [
      think("boss", "想"),
      think("writer", "写"),
      think("boss", "一想"),
      ev({ type: "agent_reasoning", agent: "boss", content: "想一想", duration_ms: 2400 }),
      ev({ agent: "boss", role: "master", content: "答", streaming: true }),
    ]);
    expect(v.items.map((i) => [i.kind, i.agent, i.content, i.streaming, i.durationMs])).toEqual([
      ["reasoning", "boss", "想一想", false, 2400],
      ["reasoning", "writer", "写", true, undefined],
      ["message", "boss", "答", true, undefined],
    ]);
    // The room going idle closes a block still open.
    const idle = foldEvents(v, [ev({ type: "room_status", status: "pending" })]);
    expect(idle.items[1].streaming).toBe(false);
  });

  it("comes back from the stored rows before the answer", () => {
    const items = foldStored([
      { id: 1, agent: "用户", role: "user", content: "问" },
      { id: 2, agent: "boss", role: "reasoning", content: "想", title: "3", part_type: "reasoning" },
      { id: 3, agent: "boss", role: "master", content: "答", part_type: "text" },
    ]);
    expect(items.map((i) => [i.kind, i.content, i.durationMs])).toEqual([
      ["message", "问", undefined],
      ["reasoning", "想", 3000],
      ["message", "答", undefined],
    ]);
  });

  it("shows a retry until the agent speaks again", () => {
    let v = foldEvents(emptyView(), [ev({ type: "model_retry", agent: "boss", content: "status 429", retry: 1, max_retries: 2 })]);
    expect(v.retry).toEqual({ agent: "boss", retry: 1, max: 2 });
    v = foldEvents(v, [ev({ agent: "boss", role: "master", content: "好", streaming: true })]);
    expect(v.retry).toBeNull();
  });

  it("labels", () => {
    expect(reasoningLabel(true)).toBe("思考中…");
    expect(reasoningLabel(false, 2400)).toBe("已思考 2 秒");
    expect(reasoningLabel(false, 100)).toBe("已思考 1 秒");
    expect(retryText(1, 2)).toBe("模型繁忙，重试中 (1/2)…");
  });
});
