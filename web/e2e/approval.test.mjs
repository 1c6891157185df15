// The approval step in a real browser: the master's assignment waits, the
// user edits and approves it, and the member works on the edited task.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fastDemoRules, Stack } from "./harness.mjs";

let s;
let page;
before(async () => {
  s = await new Stack().start(fastDemoRules());
  await s.installStarterTeam();
  await s.api("POST", "/api/rooms", { name: "ap" });
  await s.api("PUT", "/api/rooms/ap/team", { team: "starter-team" });
  page = await s.page();
});
after(async () => s && (await s.stop()));

const T = { timeout: 20000 };

test("settings: approval switched on in the browser", async () => {
  await page.goto(s.base + "/#/room/ap");
  await page.locator(".side-tabs").getByRole("tab", { name: "动态" }).click();
  await page.getByLabel("token 上限").fill("100000");
  await page.getByLabel("成员开工前需要批准").check();
  await page.getByRole("button", { name: "保存设置" }).click();
  await page.waitForFunction(
    async () => {
      const rooms = await (await fetch("/api/rooms")).json();
      return rooms.some((r) => r.id === "ap" && r.approve_assignments === true && r.token_budget === 100000);
    },
    null,
    T,
  );
});

test("an approved, edited task reaches the member", async () => {
  await page.getByRole("button", { name: "Build", exact: true }).click();
  await page.waitForFunction(() => document.querySelector(".segmented button.on")?.textContent === "Build");
  await page.getByLabel("消息").fill("写一篇关于城市夜跑的短文，给刚开始跑步的人看");
  await page.getByLabel("消息").press("Enter");

  const panel = page.locator('[data-testid="approval"]');
  await panel.waitFor(T);
  await page.locator('[data-testid="room-status"]').getByText("待批准").waitFor(T);
  assert.equal(await page.locator('[data-testid="task"]').count(), 0, "nobody works before the approval");
  const box = panel.getByLabel("@planner 的任务");
  await box.fill("只写 3 节大纲，每节一句话");
  await panel.getByRole("button", { name: "全部批准" }).click();

  await page.locator('[data-testid="task"]').getByText("只写 3 节大纲，每节一句话").waitFor(T);
  await page.locator('[data-testid="spend"]').waitFor(T);
  // The next assignment (the writer's) waits again; stop ends the request.
  await page.locator('[data-testid="approval"]').getByText("@writer").waitFor(T);
  // A reload, or a second tab, while it waits shows the panel again.
  await page.reload();
  await page.locator('[data-testid="approval"]').getByText("@writer").waitFor(T);
  await page.locator('[data-testid="spend"]').getByText("/ 100,000").waitFor(T);
  const other = await s.page();
  await other.goto(s.base + "/#/room/ap");
  await other.locator('[data-testid="approval"]').getByText("@writer").waitFor(T);
  await other.close();
  await page.getByRole("button", { name: "停止", exact: true }).click();
  await page.locator('[data-testid="room-status"]').getByText("空闲").waitFor(T);
  assert.equal(await page.locator('[data-testid="approval"]').count(), 0);

  const reqs = JSON.parse(fs.readFileSync(path.join(s.dir, "req.json"), "utf8"));
  const planner = reqs.filter((r) => r.body.model === "demo-planner" && !r.body.messages[0].content.includes("总结工作经验"));
  assert.equal(planner.length, 1);
  const task = planner[0].body.messages.at(-1).content;
  assert.ok(task.startsWith("只写 3 节大纲，每节一句话"), task.slice(0, 40));
  assert.ok(!reqs.some((r) => r.body.model === "demo-writer"), "the writer never started");
  assert.deepEqual(page.errors, []);
});
