import { describe, expect, it } from "vitest";
import { parseCron, presetDaily, presetHourly, presetWeekly, previewSchedule } from "./cron";
import { explain, hidePaths } from "./errors";
import { nextChoice, resolve } from "./theme";

describe("schedule presets write five-field expressions the parser accepts", () => {
  it.each([
    ["every day at 07:05", presetDaily(7, 5), "5 7 * * *"],
    ["every Monday at 09:30", presetWeekly(1, 9, 30), "30 9 * * 1"],
    ["every Sunday at 23:59", presetWeekly(0, 23, 59), "59 23 * * 0"],
    ["every hour at :15", presetHourly(15), "15 * * * *"],
  ])("%s", (_name, expr, want) => {
    expect(expr).toBe(want);
    expect(() => parseCron(expr)).not.toThrow();
  });
});

describe("schedule preview", () => {
  const now = new Date(2025, 0, 10, 12, 0);
  it.each([
    ["an expression no date satisfies never fires", "0 9 31 2 *", false, { ok: true, never: true }],
    ["a past one-time schedule has passed (not 'never')", "2024-01-01 09:00", true, { ok: true }],
    ["a daily expression has runs", "0 9 * * *", false, { ok: true }],
  ])("%s", (_name, cron, once, want) => {
    const p = previewSchedule(cron, once, now);
    expect(p).toMatchObject(want);
    if (p.ok && !("never" in want)) expect(p.never).toBeUndefined();
  });
});

describe("errors in the user's terms keep the server's text", () => {
  it.each([
    ["extract zip: open /tmp/x/notzip.zip: Not a zip archive", "不是有效的 ZIP"],
    ["git clone: exit status 128", "无法从 Git 下载"],
    ["团队 t 没有 repo_url，无法更新（可能是 ZIP 安装的）", "不能从 Git 更新"],
    ["forbidden origin", "请求被拒绝"],
  ])("%s", (server, sentence) => {
    const x = explain(server);
    expect(x.text).toContain(sentence);
    expect(x.detail).toBe(hidePaths(server));
  });

  it("passes other texts through unchanged", () => {
    expect(explain("名称已存在")).toEqual({ text: "名称已存在" });
  });
});

describe("theme", () => {
  it("follows the system until a scheme is chosen; the switch cycles", () => {
    expect([resolve("system", true), resolve("system", false), resolve("light", true), resolve("dark", false)]).toEqual([
      "dark",
      "light",
      "light",
      "dark",
    ]);
    expect([nextChoice("system"), nextChoice("light"), nextChoice("dark")]).toEqual(["light", "dark", "system"]);
  });
});

describe("model and server errors in a sentence", () => {
  it("names the cause and what to do, keeps the server's text, hides temporary paths", () => {
    const cases: [string, RegExp][] = [
      ["lead 调用模型失败: llm stream: status 401: Invalid API key", /API Key/],
      ["llm stream: status 429: rate limit", /限流/],
      ["llm stream: Could not resolve host: api.deepseek.com", /连不上模型服务/],
      ["invalid agent name", /智能体名称/],
      ["消息未处理: room has no master agent configured", /没有主管/],
    ];
    for (const [server, sentence] of cases) {
      const x = explain(server);
      expect(x.text).toMatch(sentence);
      expect(x.detail).toBe(server);
    }
    const z = explain("extract zip: /tmp/orvanta-upload-123/a.zip: not a zip archive");
    expect(z.detail).not.toMatch(/\/tmp/);
    expect(explain("open /tmp/x/y: no such file").text).toBe("open （临时文件）: no such file");
  });
});
