import { describe, expect, it } from "vitest";
import { diffLines, diffStats, type DiffOp } from "./diff";

const apply = (ops: DiffOp[]) => ({
  a: ops.filter((o) => o.op !== "add").map((o) => o.text),
  b: ops.filter((o) => o.op !== "del").map((o) => o.text),
});

describe("diffLines", () => {
  it.each([
    ["equal", "a\nb\n", "a\nb\n", { added: 0, removed: 0 }],
    ["added at end", "a\n", "a\nb\n", { added: 1, removed: 0 }],
    ["removed in middle", "a\nb\nc", "a\nc", { added: 0, removed: 1 }],
    ["changed line", "# 标题\n正文\n结尾", "# 标题\n新正文\n结尾", { added: 1, removed: 1 }],
    ["from empty", "", "x\ny", { added: 2, removed: 0 }],
    ["to empty", "x\ny", "", { added: 0, removed: 2 }],
  ])("%s", (_n, a, b, stats) => {
    const ops = diffLines(a, b);
    expect(diffStats(ops)).toEqual(stats);
    expect(apply(ops).a.join("\n")).toBe(a.replace(/\n$/, ""));
    expect(apply(ops).b.join("\n")).toBe(b.replace(/\n$/, ""));
  });

  it("finds a minimal script on shuffled lines and stays consistent on random input", () => {
    expect(diffStats(diffLines("a\nb\nc\na\nb\nb\na", "c\nb\na\nb\na\nc"))).toEqual({ added: 2, removed: 3 });
    let seed = 7;
    const rnd = () => (seed = (seed * 1103515245 + 12345) % 2147483648) % 4;
    for (let t = 0; t < 50; t++) {
      const a = Array.from({ length: 20 }, () => "l" + rnd()).join("\n");
      const b = Array.from({ length: 18 }, () => "l" + rnd()).join("\n");
      const r = apply(diffLines(a, b));
      expect(r.a.join("\n")).toBe(a);
      expect(r.b.join("\n")).toBe(b);
    }
  });
});
