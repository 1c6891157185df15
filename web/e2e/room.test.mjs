// The room in a real browser against the built server and the fake model.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { fastDemoRules, Stack } from "./harness.mjs";

let s;
let page;
before(async () => {
  s = await new Stack().start(fastDemoRules());
  await s.installStarterTeam();
  page = await s.page();
});
after(async () => s && (await s.stop()));

const T = { timeout: 20000 };

test("create a room bound to the starter team", async () => {
  await page.goto(s.base + "/");
  await page.getByLabel("房间名称").fill("e2e");
  await page.getByLabel("团队").selectOption("starter-team");
  await page.getByRole("button", { name: "创建" }).click();
  await page.waitForURL(/#\/room\/e2e$/);
  await page.locator(".room-head").getByText("主管 @lead").waitFor(T);
  const rooms = await s.api("GET", "/api/rooms");
  assert.equal(rooms[0].team, "starter-team");
  assert.deepEqual(rooms[0].members, ["critic", "planner", "writer"]);
});

test("a message in plan mode streams the master's reply", async () => {
  await page.getByLabel("消息").fill("写一篇关于城市夜跑的短文");
  await page.getByLabel("消息").press("Enter");
  await page.locator('[data-testid="msg-user"]').getByText("写一篇关于城市夜跑的短文").waitFor(T);
  const reply = page.locator('[data-testid="msg-master"][data-agent="lead"]').last();
  await reply.getByText("分两个阶段").waitFor(T);
  await page.locator('[data-testid="msg-master"]').getByText("当前是 Plan 模式").waitFor(T);
  await page.locator('[data-testid="room-status"]').getByText("空闲").waitFor(T);
});

test("@ completion offers the room's members", async () => {
  const box = page.getByLabel("消息");
  await box.fill("");
  await box.type("请 @wr");
  await page.locator('[data-testid="mentions"]').getByText("@writer").waitFor(T);
  await box.press("Enter");
  assert.equal(await box.inputValue(), "请 @writer ");
  await box.fill("");
});

test("build mode: members work, documents appear, open one", async () => {
  await page.getByRole("button", { name: "Build", exact: true }).click();
  await page.waitForFunction(() => document.querySelector(".segmented button.on")?.textContent === "Build");
  await page.getByLabel("消息").fill("写一篇关于城市夜跑的短文，给刚开始跑步的人看");
  await page.getByLabel("消息").press("Enter");
  await page.locator('[data-testid="task"]').getByText("@planner").waitFor(T);
  await page.locator('[data-testid="tool-use"]').getByText("skill_word_count").waitFor(T);
  await page.locator('[data-testid="msg-challenge"]').getByText("CHALLENGE").first().waitFor(T);
  await page.locator('[data-testid="msg-master"]').getByText("本次交付").waitFor(T);
  await page.locator('[data-testid="room-status"]').getByText("空闲").waitFor(T);
  assert.equal(await page.locator('[data-testid="task"].done').count(), 2);
  await page.locator('[data-testid="file-list"]').getByText("正文.md").waitFor(T);
  await page.locator('[data-testid="artifact"]').filter({ hasText: "正文" }).click();
  await page.locator(".doc-body h1").getByText("夜跑，给城市一点温柔").waitFor(T);
  assert.notEqual(await page.locator('[data-testid="tokens"]').textContent(), "0 tokens");
  await page.getByRole("tab", { name: /任务/ }).click();
  await page.locator(".tasks").getByText("[planner]").first().waitFor(T);
});

test("edit a document, view a version with its diff and revert it", async () => {
  await page.getByRole("tab", { name: /工作区/ }).click();
  await page.locator('[data-testid="file-list"]').getByText("大纲.md").click();
  await page.getByRole("button", { name: "编辑" }).click();
  await page.getByLabel("文档内容").fill("# 新大纲\n\n只有一节。\n");
  await page.getByRole("button", { name: "保存", exact: true }).click();
  await page.locator(".doc-body h1").getByText("新大纲").waitFor(T);
  // A second build request rewrites 大纲.md: the edited text becomes a version.
  await page.getByLabel("消息").fill("再来一遍，大纲再打磨一下");
  await page.getByLabel("消息").press("Enter");
  // The request may not have started yet when the room still shows idle:
  // wait for the version that holds the edited text itself.
  const file = encodeURIComponent("大纲.md");
  const edited = [];
  for (const deadline = Date.now() + 60000; edited.length === 0 && Date.now() < deadline;) {
    const versions = await s.api("GET", `/api/rooms/e2e/workspace/${file}/versions`);
    for (const v of versions || []) {
      const t = await s.api("GET", `/api/rooms/e2e/workspace/${file}/versions/${v.version}`);
      if (t.content.includes("新大纲")) edited.push(v.version);
    }
    if (edited.length === 0) await new Promise((r) => setTimeout(r, 200));
  }
  await page.locator('[data-testid="room-status"]').getByText("空闲").waitFor({ timeout: 30000, state: "visible" });
  await page.locator('[data-testid="file-list"]').getByText("大纲.md").click();
  await page.getByRole("button", { name: "版本" }).click();
  assert.ok(edited.length > 0, "the edited text is stored as a version");
  await page
    .locator('[data-testid="versions"]')
    .getByText("v" + edited[0], { exact: false })
    .first()
    .click();
  await page.locator('[data-testid="diff"] .d-del').getByText("# 新大纲").waitFor(T);
  await page.getByRole("button", { name: "恢复此版本" }).click();
  await page.locator('[data-testid="toast-ok"]').getByText("已恢复").waitFor(T);
  const now = await s.api("GET", "/api/rooms/e2e/workspace/" + encodeURIComponent("大纲.md"));
  assert.equal(now.content, "# 新大纲\n\n只有一节。\n");
});

test("a failed model call shows an error notice that sends the message again", async () => {
  await page.getByRole("button", { name: "Plan", exact: true }).click();
  await page.waitForFunction(() => document.querySelector(".segmented button.on")?.textContent === "Plan");
  // A 500 is tried again twice before the call fails: all three tries fail.
  await s.script([
    { last_contains: "重试测试", model: "demo-lead", status: 500, error_message: "upstream down", times: 3 },
    ...fastDemoRules(),
  ]);
  await page.getByLabel("消息").fill("重试测试：写一句开场白");
  await page.getByLabel("消息").press("Enter");
  const notice = page.locator('[data-testid="msg-error"]').last();
  await notice.getByText("lead 调用模型失败").waitFor(T);
  await notice.getByText("status 500: upstream down").waitFor(T);
  await page.locator('[data-testid="room-status"]').getByText("空闲").waitFor(T);
  const replies = page.locator('[data-testid="msg-master"][data-agent="lead"]:not(.streaming)');
  const before = await replies.count();
  await notice.getByRole("button", { name: "重新发送" }).click();
  await page.locator('[data-testid="msg-user"]').filter({ hasText: "重试测试：写一句开场白" }).nth(1).waitFor(T);
  await replies.nth(before).waitFor(T); // the second try is answered
  assert.equal(await page.locator('[data-testid="msg-error"]').count(), 1);
  await page.locator('[data-testid="room-status"]').getByText("空闲").waitFor(T);
  await s.script(fastDemoRules());
});

test("create a schedule with a preview and run it now", async () => {
  await page.getByRole("tab", { name: /定时/ }).click();
  await page.getByRole("button", { name: "＋ 新建定时任务" }).click();
  await page.getByLabel("cron").fill("0 9 * * 1-5");
  await page.locator('[data-testid="cron-preview"]').getByText("接下来运行").waitFor(T);
  await page.getByLabel("cron").fill("0 9 * *");
  await page.locator('[data-testid="cron-preview"]').getByText("需要5个字段").waitFor(T);
  await page.getByRole("button", { name: "工作日 9:00" }).click();
  await page.getByLabel("定时消息").fill("每日进展汇总");
  await page.getByRole("button", { name: "创建" }).click();
  await page.locator('[data-testid="schedule-list"]').getByText("每日进展汇总").waitFor(T);
  await page.getByRole("button", { name: "立即运行" }).click();
  await page.locator('[data-testid="toast-ok"]').getByText("已触发").waitFor(T);
  await page.locator('[data-testid="schedule-run"]').getByText("每日进展汇总").waitFor(T);
});

test("API failures show a sentence with the server's text; a ZIP team offers no update from Git", async () => {
  await page.evaluate(() => (location.hash = "#/teams"));
  await page.getByRole("button", { name: /入门写作小组/ }).click();
  await page.getByRole("heading", { name: "入门写作小组" }).waitFor(T);
  assert.equal(await page.getByRole("button", { name: "从 Git 更新" }).count(), 0);
  await page.evaluate(() => (location.hash = "#/agents"));
  await page.getByLabel("新智能体名称").fill("..");
  await page.getByRole("button", { name: "创建" }).click();
  const toast = page.locator('[data-testid="toast-error"]').last();
  await toast.getByText("智能体名称不能为空").waitFor(T);
  await toast.locator(".toast-detail").getByText("invalid agent name").waitFor(T);
});

test("the page had no script errors", () => {
  assert.deepEqual(page.errors, []);
});
