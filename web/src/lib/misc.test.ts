import { describe, expect, it } from "vitest";
import { errorText } from "./api";
import { nextRuns, parseCron, previewSchedule } from "./cron";
import { applyMention, matchMembers, mentionAt } from "./mention";
import { countRows, latestPage, olderPage } from "./paging";

describe("errorText", () => {
  it.each([
    [404, '{"error":"team not found"}\n', "team not found"],
    [400, '{"message":"Unexpected end"}', "Unexpected end"],
    [500, "", "HTTP 500"],
    [502, "Bad gateway", "502: Bad gateway"],
  ])("%d %s", (s, body, want) => expect(errorText(s, body)).toBe(want));
});

describe("cron", () => {
  it.each([
    ["0 9 * * *", ""],
    ["*/15 8-18 * * 1-5", ""],
    ["0 9 * *", "cron 表达式需要5个字段，得到 4 个"],
    ["60 * * * *", "分钟字段错误: 值 60 超出范围 [0, 59]"],
    ["0 9 * * 7", "星期字段错误: 值 7 超出范围 [0, 6]"],
    ["*/0 * * * *", "分钟字段错误: 无效步进值: */0"],
    ["0 5-2 * * *", "小时字段错误: 范围 5-2 无效，允许 [0, 23]"],
  ])("%s", (expr, err) => {
    if (err) expect(() => parseCron(expr)).toThrow(err);
    else expect(() => parseCron(expr)).not.toThrow();
  });

  it("lists the next runs, both day fields holding", () => {
    const from = new Date(2025, 0, 1, 10, 30); // Wednesday
    expect(nextRuns(parseCron("0 9 * * *"), from, 2).map((d) => d.toString())).toEqual([
      new Date(2025, 0, 2, 9, 0).toString(),
      new Date(2025, 0, 3, 9, 0).toString(),
    ]);
    expect(nextRuns(parseCron("5/20 10 * * *"), from, 2).map((d) => d.getMinutes())).toEqual([45, 5]);
    expect(nextRuns(parseCron("0 9 1 * 1"), from, 1)[0].toString()).toBe(new Date(2025, 8, 1, 9, 0).toString());
  });

  it("previews one-time schedules and reports errors", () => {
    const now = new Date(2025, 0, 1, 10, 0);
    expect(previewSchedule("2025-01-02 08:00", true, now)).toEqual({ ok: true, runs: [new Date(2025, 0, 2, 8, 0)] });
    expect(previewSchedule("2024-01-02 08:00", true, now)).toEqual({ ok: true, runs: [] });
    expect(previewSchedule("tomorrow", true, now).ok).toBe(false);
    expect(previewSchedule("x", false, now)).toMatchObject({ ok: false, error: "无效的 cron 表达式: cron 表达式需要5个字段，得到 1 个" });
  });
});

describe("mentions", () => {
  it("finds the mention at the caret and completes it", () => {
    expect(mentionAt("hi @al", 6)).toEqual({ start: 3, query: "al" });
    expect(mentionAt("@", 1)).toEqual({ start: 0, query: "" });
    expect(mentionAt("mail a@b", 8)).toBeNull();
    expect(mentionAt("hi al", 5)).toBeNull();
    const m = mentionAt("请 @al 看看", 5)!;
    expect(applyMention("请 @al 看看", 5, m, "alice")).toEqual({ text: "请 @alice 看看", caret: 9 });
    expect(matchMembers(["bob", "val", "alice"], "al")).toEqual(["alice", "val"]);
  });
});

describe("paging", () => {
  const rows = Array.from({ length: 137 }, (_, i) => i);
  let calls = 0;
  const fetch = async (limit: number, offset: number) => {
    calls++;
    return rows.slice(offset, offset + limit);
  };

  it.each([0, 1, 49, 50, 51, 137])("counts %d rows", async (n) => {
    const f = async (l: number, o: number) => rows.slice(0, n).slice(o, o + l);
    expect(await countRows(f)).toBe(n);
    expect(await countRows(f, 50)).toBe(n);
  });

  it("loads the newest page, then older ones back to the start", async () => {
    calls = 0;
    const last = await latestPage(fetch, 50);
    expect(last.offset).toBe(87);
    expect(last.rows[0]).toBe(87);
    expect(last.rows[49]).toBe(136);
    expect(calls).toBeLessThan(20);
    const older = await olderPage(fetch, last.offset, 50);
    expect([older.offset, older.rows.length]).toEqual([37, 50]);
    const first = await olderPage(fetch, older.offset, 50);
    expect([first.offset, first.rows[0], first.rows.length]).toEqual([0, 0, 37]);
    expect((await olderPage(fetch, 0, 50)).rows).toEqual([]);
  });
});

describe("colours", () => {
  it("takes hex colours with or without their #, refuses anything else, and picks a readable letter colour", async () => {
    const { cssColor, inkOn } = await import("./color");
    const cases: [string | undefined, string | undefined][] = [
      ["#5865F2", "#5865F2"],
      ["abc", "#abc"],
      ["#", undefined],
      ["", undefined],
      [undefined, undefined],
      ["red;background:url(x)", undefined],
      ["#12345", undefined],
    ];
    for (const [c, want] of cases) expect(cssColor(c)).toBe(want);
    expect(inkOn("#FAA61A")).toBe("#111");
    expect(inkOn("#3730a3")).toBe("#fff");
  });
});
