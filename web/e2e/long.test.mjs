// Long content in a conversation: a live reply over the limit is cut like a
// stored one, a wide table scrolls in its own box, a very long code block is
// cut with a button that shows it all.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Stack } from "./harness.mjs";

const LONG = ("一段很长的回复，" + "内容继续。".repeat(40) + "\n\n").repeat(80);
const WIDE =
  "宽表：\n\n| " +
  Array.from({ length: 25 }, (_, i) => `第${i + 1}列标题`).join(" | ") +
  " |\n|" +
  "---|".repeat(25) +
  "\n| " +
  Array.from({ length: 25 }, (_, i) => `数值${i}`).join(" | ") +
  " |\n";
const CODE = "长代码：\n\n```js\n" + Array.from({ length: 300 }, (_, i) => `console.log(${i});`).join("\n") + "\n```\n";

let s;
let page;
before(async () => {
  s = await new Stack().start([
    { last_contains: "总结核心经验", content: "SKIP" },
    { system_contains: "你是一个团队成员，总结工作经验。", content: "SKIP" },
    { model: "demo-lead", last_contains: "长回复", content: LONG, fragment_chars: 200, delay_ms: 40 },
    { model: "demo-lead", last_contains: "宽表", content: WIDE },
    { model: "demo-lead", last_contains: "长代码", content: CODE },
    { model: "demo-lead", last_contains: "想一想", content: "想好了。", header_delay_ms: 2500 },
    { model: "demo-lead", last_contains: "交给策划", content: "@planner 写一句开场白", times: 1 },
    { model: "demo-planner", status: 401, error_message: "invalid api key" },
    { content: "ok" },
  ]);
  await s.installStarterTeam();
  await s.api("POST", "/api/rooms", { name: "long" });
  await s.api("PUT", "/api/rooms/long/team", { team: "starter-team" });
  page = await s.page();
  await page.goto(s.base + "/#/room/long");
  await page.locator('[data-testid="conversation"]').waitFor();
});
after(async () => s && (await s.stop()));

const T = { timeout: 20000 };
const idle = () => page.locator('[data-testid="room-status"]').getByText("空闲").waitFor(T);
async function ask(text) {
  await page.getByLabel("消息").fill(text);
  await page.getByLabel("消息").press("Enter");
}

test("a live reply over the limit is cut while it streams, with a button that shows all", async () => {
  await ask("来一段长回复");
  const reply = page.locator('[data-testid="msg-master"].streaming');
  await reply.locator('[data-testid="show-more"]').waitFor(T);
  assert.ok((await reply.locator(".content").textContent()).length < 5000);
  await idle();
  const done = page.locator('[data-testid="msg-master"]').last();
  await done.locator('[data-testid="show-more"]').click();
  await page.waitForFunction(
    () => {
      const el = [...document.querySelectorAll('[data-testid="msg-master"] .content')].pop();
      return el && el.textContent.length > 14000;
    },
    null,
    T,
  );
});

test("a 25-column table scrolls in its own box; the message keeps the conversation's width", async () => {
  await ask("画一张宽表");
  const table = page.locator('[data-testid="msg-master"]').last().locator("table");
  await table.waitFor(T);
  await idle();
  const m = await table.evaluate((t) => {
    const conv = document.querySelector('[data-testid="conversation"]');
    return {
      scroll: t.scrollWidth,
      client: t.clientWidth,
      body: t.closest(".body").getBoundingClientRect().right,
      conv: conv.getBoundingClientRect().right,
      overflow: conv.scrollWidth - conv.clientWidth,
    };
  });
  assert.ok(m.scroll > m.client, `the table scrolls: ${JSON.stringify(m)}`);
  assert.ok(m.body <= m.conv + 1 && m.overflow <= 0, `the page is not widened: ${JSON.stringify(m)}`);
});

test("a 300-line code block is shown cut, and a button shows all of it", async () => {
  await ask("写一段长代码");
  const block = page.locator('[data-testid="msg-master"]').last().locator(".code-block");
  await block.locator('[data-testid="code-more"]').getByText("300 行").waitFor(T);
  const cut = await block.locator("pre").evaluate((el) => el.clientHeight);
  assert.ok(cut < 600, "cut height " + cut);
  await block.locator('[data-testid="code-more"]').click();
  await page.waitForFunction(() => [...document.querySelectorAll(".code-block pre")].pop().clientHeight > 2000, null, T);
  assert.equal(await block.locator('[data-testid="code-more"]').count(), 0);
  assert.deepEqual(page.errors, []);
});

test("while the master thinks, the conversation shows it, and the line goes when the reply comes", async () => {
  await ask("先想一想再回答");
  await page.locator('[data-testid="working"][data-agent="lead"]').getByText("正在思考").waitFor(T);
  await page.locator('[data-testid="msg-master"]').getByText("想好了。").waitFor(T);
  await page.locator('[data-testid="working"]').waitFor({ state: "detached", ...T });
  assert.deepEqual(page.errors, []);
});

test("a member whose model call failed ends its card, marked failed, and it stays ended after a reload", async () => {
  await page.getByRole("button", { name: "Build", exact: true }).click();
  await page.waitForFunction(() => document.querySelector(".segmented button.on")?.textContent === "Build");
  await ask("交给策划写开场白");
  const card = page.locator('[data-testid="task"]').filter({ hasText: "写一句开场白" });
  await card.locator('[data-testid="task-ended"]').getByText("失败").waitFor(T);
  await page.locator('[data-testid="msg-error"]').getByText("API Key").first().waitFor(T);
  await idle();
  assert.equal(await card.locator(".spinner").count(), 0);
  await page.reload();
  await page.locator('[data-testid="task"]').filter({ hasText: "写一句开场白" }).locator('[data-testid="task-ended"]').waitFor(T);
  assert.equal(await page.locator('[data-testid="task"] .spinner').count(), 0);
  assert.deepEqual(page.errors, []);
});
