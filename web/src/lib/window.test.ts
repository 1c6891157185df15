import { describe, expect, it } from "vitest";
import { WINDOW_MAX, WINDOW_STEP, revealNewer, revealOlder, settle, tailWindow, type ItemWindow } from "./window";

const list = (from: number, to: number) => (i: number) => (from + i < to ? "k" + (from + i) : undefined);

describe("the rendered window", () => {
  it("follows the newest items within the bound while the view sticks to the bottom", () => {
    let w: ItemWindow = { start: 0, end: -1 };
    w = settle(w, list(0, 100), 100, true);
    expect([w.start, w.end]).toEqual([0, -1]);
    w = settle(w, list(0, WINDOW_MAX + WINDOW_STEP + 1), WINDOW_MAX + WINDOW_STEP + 1, true);
    expect(w.start).toBe(WINDOW_STEP + 1);
    // Scrolled up, the window stays where the user reads.
    const up = settle(w, list(0, 400), 400, false);
    expect(up.start).toBe(WINDOW_STEP + 1);
  });

  it("older items put in front keep the same items rendered; an unknown list starts at the newest", () => {
    const w = settle({ start: 0, end: -1 }, list(100, 200), 100, false);
    const shifted = settle(w, list(50, 200), 150, false);
    expect([shifted.start, shifted.end]).toEqual([50, -1]);
    expect(settle(shifted, list(500, 700), 200, false)).toEqual({ ...tailWindow(200), first: "k500" });
  });

  it("scrolling moves the window by a step and never renders more than the bound", () => {
    const cases: [ItemWindow, "older" | "newer", number, [number, number]][] = [
      [{ start: 400, end: -1 }, "older", 500, [350, -1]],
      [{ start: 350, end: -1 }, "older", 500, [300, 450]],
      [{ start: 0, end: 150 }, "older", 500, [0, 150]],
      [{ start: 300, end: 450 }, "newer", 500, [350, -1]],
      [{ start: 100, end: 250 }, "newer", 500, [150, 300]],
      [{ start: 350, end: -1 }, "newer", 500, [350, -1]],
    ];
    for (const [w, dir, n, want] of cases) {
      const r = dir === "older" ? revealOlder(w, n) : revealNewer(w, n);
      expect([r.start, r.end]).toEqual(want);
      expect((r.end < 0 ? n : r.end) - r.start).toBeLessThanOrEqual(WINDOW_MAX);
    }
  });
});
