import { describe, expect, it } from "vitest";
import { mcpAgentsLine, mcpRetryLine, mcpState, mcpToolsLine } from "./mcp";

describe("mcpState", () => {
  it.each([
    ["stopped", "未启动", "idle"],
    ["running", "运行中", "ok"],
    ["failed", "启动失败", "bad"],
    ["exited", "已退出", "bad"],
    // A state the client does not know is shown as it is.
    ["paused", "paused", "idle"],
  ])("%s", (state, label, tone) => expect(mcpState(state)).toEqual({ label, tone }));
});

describe("mcpToolsLine", () => {
  it.each([
    [false, 0, "工具在首次使用时列出"],
    [true, 0, "没有工具"],
    [true, 3, "3 个工具"],
  ])("listed=%s tools=%d", (listed, n, want) => {
    const tools = Array.from({ length: n }, (_, i) => ({ name: `t${i}`, tool_name: `mcp_s_t${i}`, description: "" }));
    expect(mcpToolsLine({ listed, tools })).toBe(want);
  });
});

describe("mcpAgentsLine", () => {
  it.each([
    [["alice", "team/bob"], "alice, team/bob"],
    [[], "—"],
    [null, "—"],
  ])("%j", (agents, want) => expect(mcpAgentsLine(agents)).toBe(want));
});

describe("mcpRetryLine", () => {
  it.each([
    [40, "40 秒后重试；在此之前其工具不提供给智能体"],
    [0, ""],
    [undefined, ""],
  ])("%j", (n, want) => expect(mcpRetryLine(n)).toBe(want));
});
