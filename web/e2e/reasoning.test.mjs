// A model's reasoning in the browser: a dimmed, collapsed block above the
// answer ("思考中…" while it streams, then "已思考 N 秒"), for the master and
// a member, live and after a reload.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Stack } from "./harness.mjs";

const T = { timeout: 30000 };
const THOUGHT = "先看看用户要什么，再决定交给谁。".repeat(4);
const MEMBER_THOUGHT = "资料要分成三部分。";

let s;
before(async () => {
  s = await new Stack().start([
    { last_contains: "总结核心经验", content: "SKIP" },
    { system_contains: "你是一个团队成员，总结工作经验。", content: "SKIP" },
    { model: "demo-lead", last_contains: "Team results", content: "都收到了。" },
    // The master thinks slowly, so the streaming block is seen.
    { model: "demo-lead", reasoning: THOUGHT, fragment_chars: 2, delay_ms: 40, content: "好的。\n@planner 整理资料" },
    { model: "demo-planner", reasoning_field: "reasoning", reasoning: MEMBER_THOUGHT, content: "# 大纲\n\n资料整理好了。" },
    { content: "ok" },
  ]);
  await s.installStarterTeam();
  await s.api("POST", "/api/rooms", { name: "think", team: "starter-team", master: "lead", members: ["planner"] });
});
after(async () => s && (await s.stop()));

test("reasoning block live and after a reload", async () => {
  const page = await s.page();
  await page.goto(s.base + "/#/room/think");
  await page.getByRole("button", { name: "Build" }).click();
  await page.getByLabel("消息").fill("帮我整理一下资料");
  await page.getByLabel("消息").press("Enter");

  const lead = page.locator('[data-testid="reasoning"][data-agent="lead"]').first();
  await lead.getByText("思考中…").waitFor(T);
  await lead.getByText(/已思考 \d+ 秒/).waitFor(T);
  // Collapsed: the heading shows, the thought does not until opened.
  assert.equal(await lead.evaluate((d) => d.open), false);
  assert.equal(await lead.locator(".reasoning-text").isVisible(), false);
  await lead.locator("summary").click();
  await lead.locator(".reasoning-text").getByText(THOUGHT.slice(0, 10)).waitFor(T);

  await page.locator('[data-testid="reasoning"][data-agent="planner"]').waitFor(T);
  await page.locator('[data-testid="room-status"]').getByText("空闲").waitFor(T);
  // Above the answer, and never inside it.
  const order = await page
    .locator('[data-testid="reasoning"], [data-testid="msg-master"]')
    .evaluateAll((els) => els.map((e) => e.dataset.testid + ":" + e.dataset.agent));
  assert.equal(order[0], "reasoning:lead");
  assert.equal(order[1], "msg-master:lead");
  const answers = await page.locator('[data-testid="msg-master"], [data-testid="msg-member"]').allTextContents();
  assert.ok(!answers.join("").includes("再决定交给谁"), answers.join("|"));

  await page.reload();
  const again = page.locator('[data-testid="reasoning"]');
  await again.first().waitFor(T);
  assert.deepEqual(await again.evaluateAll((els) => els.map((e) => e.dataset.agent)), ["lead", "planner"]);
  const labels = await page.locator('[data-testid="reasoning-label"]').allTextContents();
  assert.ok(
    labels.every((l) => /已思考( \d+ 秒)?$/.test(l)),
    labels.join("|"),
  );
  await page.locator('[data-testid="reasoning"][data-agent="planner"] summary').click();
  await page.locator('[data-testid="reasoning"][data-agent="planner"] .reasoning-text').getByText(MEMBER_THOUGHT).waitFor(T);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("a retry shows while it waits, cached tokens on the usage line", async () => {
  await s.script([
    { model: "demo-lead", status: 429, retry_after: 2, times: 1 },
    { model: "demo-lead", content: "终于好了。", usage: { prompt: 100, completion: 10, total: 110, cache_hit: 64, reasoning: 4 } },
  ]);
  await s.api("POST", "/api/rooms", { name: "busy", team: "starter-team", master: "lead", members: ["planner"] });
  const page = await s.page();
  await page.goto(s.base + "/#/room/busy");
  await page.getByLabel("消息").fill("你好");
  await page.getByLabel("消息").press("Enter");
  await page.locator('[data-testid="model-retry"]').getByText("模型繁忙，重试中 (1/2)…").waitFor(T);
  await page.locator('[data-testid="msg-master"][data-agent="lead"]').getByText("终于好了。").waitFor(T);
  await page.locator('[data-testid="room-status"]').getByText("空闲").waitFor(T);
  assert.equal(await page.locator('[data-testid="model-retry"]').count(), 0);
  await page.reload();
  await page.locator('[data-testid="cached-tokens"]').getByText("缓存 64").waitFor(T);
  await page.locator('[data-testid="reasoning-tokens"]').getByText("思考 4").waitFor(T);
  assert.deepEqual(page.errors, []);
  await page.close();
});
