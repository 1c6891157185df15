import { describe, expect, it } from "vitest";
import { criticalPath, layout, REQUEST_LANE, type LayoutSpan } from "./timeline";

const s = (id: number, parent: number, kind: string, agent: string, start: number, end: number): LayoutSpan => ({
  id,
  parent_id: parent,
  kind,
  name: kind + id,
  agent,
  start_ms: start,
  end_ms: end,
  status: "ok",
});

// A request: the master plans, two members run in parallel (alice with a
// tool call), the master answers.
const spans = [
  s(1, 0, "request", "用户", 0, 100),
  s(2, 1, "iteration", "boss", 0, 100),
  s(3, 2, "model", "boss", 0, 10),
  s(4, 2, "member", "alice", 10, 60),
  s(5, 4, "tool", "alice", 20, 40),
  s(6, 2, "member", "bob", 10, 80),
  s(7, 2, "model", "boss", 80, 100),
];

describe("timeline layout", () => {
  it("puts one lane per agent, the request first, tools under their member", () => {
    const l = layout(spans);
    expect(l.lanes.map((x) => x.name)).toEqual([REQUEST_LANE, "boss", "alice", "bob"]);
    const bar = (id: number) => l.bars.find((b) => b.span.id === id)!;
    expect(bar(4).lane).toBe(2);
    expect(bar(5).lane).toBe(2);
    expect([bar(4).depth, bar(5).depth]).toEqual([0, 1]);
    expect(l.lanes[2].rows).toBe(2);
    expect(bar(3).depth).toBe(1); // the model call inside the iteration
    expect(bar(6).left).toBeCloseTo(0.1);
    expect(bar(6).width).toBeCloseTo(0.7);
  });

  it("follows the spans that decide the end", () => {
    expect([...criticalPath(spans)].sort()).toEqual([1, 2, 3, 6, 7]);
  });

  it("answers an empty layout for no spans", () => {
    expect(layout([])).toEqual({ lanes: [], bars: [], start: 0, end: 0 });
  });
});
