import { describe, expect, it } from "vitest";
import { durationText, formatTime, parseTime } from "./time";

describe("times", () => {
  it("reads stored UTC and live ISO texts alike and shows them in one local format", () => {
    const local = (iso: string) => {
      const d = new Date(iso);
      const p = (n: number) => String(n).padStart(2, "0");
      return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
    };
    expect(parseTime("2026-01-02 03:04:05")).toBe(Date.parse("2026-01-02T03:04:05Z"));
    expect(formatTime("2026-01-02 03:04:05")).toBe(local("2026-01-02T03:04:05Z"));
    expect(formatTime("2026-01-02T03:04:05.000Z")).toBe(local("2026-01-02T03:04:05Z"));
    for (const bad of [undefined, "", "yesterday"]) expect(formatTime(bad)).toBe("");
  });
});

describe("durationText", () => {
  it.each([
    [40, "0.04 s"],
    [9999, "10.0 s"],
    [10000, "10.0 s"],
    [2400, "2.4 s"],
    [65000, "65 s"],
  ])("%d ms", (ms, want) => expect(durationText(ms)).toBe(want));
});
