import { describe, expect, it } from "vitest";
import { eventsFromStored, foldEvents, emptyView } from "./fold";
import { outputPreview, toolCallOf, toolCallStatus } from "./toolCalls";
import type { RoomEvent, StoredMessage } from "./types";

const ev = (e: Partial<RoomEvent>): RoomEvent => ({ type: "agent_message", room_id: "r", ...e });

const RUN = [
  ev({ agent: "writer", role: "tool_use", content: "skill_word_count, mcp_demo_fail", streaming: true }),
  ev({ type: "tool_call", agent: "writer", tool: "skill_word_count", command: "bash count.sh", duration_ms: 12, content: "字数: 42\n" }),
  ev({
    type: "tool_call",
    agent: "writer",
    tool: "mcp_demo_fail",
    arguments: '{"reason":"满"}',
    error: "工具报告失败",
    failed: true,
    duration_ms: 1500,
    content: "工具执行错误: 工具报告失败",
  }),
  ev({ agent: "writer", role: "tool_use", content: "thinking", streaming: true }),
  ev({ agent: "writer", role: "tool_use", content: "" }),
];

describe("tool calls", () => {
  it("join the member's tool row, live and from stored rows alike", () => {
    const live = foldEvents(emptyView(), RUN).items.filter((i) => i.kind === "tool");
    expect(live).toHaveLength(1);
    expect(live[0].runs?.map((r) => [r.tool, toolCallStatus(r), r.failed])).toEqual([
      ["skill_word_count", "退出码 0", false],
      ["mcp_demo_fail", "错误：工具报告失败", true],
    ]);
    // The stored rows: the round's names, then one row per call (the event's JSON).
    const rows: StoredMessage[] = [
      {
        id: 1,
        agent: "writer",
        role: "tool_use",
        content: "skill_word_count, mcp_demo_fail",
        part_type: "tool",
        created_at: "",
      },
      ...RUN.slice(1, 3).map((e, i) => ({
        id: 2 + i,
        agent: "writer",
        role: "tool_call",
        content: JSON.stringify({ ...e, room_id: undefined }),
        part_type: "tool",
        created_at: "",
      })),
      { id: 4, agent: "writer", role: "member", content: "写完了", part_type: "text", created_at: "" },
    ];
    const stored = foldEvents(emptyView(), eventsFromStored(rows)).items.filter((i) => i.kind === "tool");
    expect(stored).toHaveLength(1);
    expect(stored[0].streaming).toBe(false);
    expect(stored[0].runs).toEqual(live[0].runs);
  });

  it.each([
    [{ tool: "s", command: "false", exit_code: 1, error: "exit status 1", failed: true }, "退出码 1"],
    [{ tool: "s", command: "sleep 9", error: "命令超时（5 秒）已终止", failed: true }, "错误：命令超时（5 秒）已终止"],
    [{ tool: "m", arguments: "{}" }, "完成"],
  ])("status %j", (e, want) => expect(toolCallStatus(toolCallOf(ev({ type: "tool_call", ...e })))).toBe(want));

  it("previews the first lines", () => {
    expect(outputPreview("a\nb\nc\nd\n")).toEqual({ head: "a\nb\nc", more: true });
    expect(outputPreview("a\nb\n")).toEqual({ head: "a\nb", more: false });
  });
});
