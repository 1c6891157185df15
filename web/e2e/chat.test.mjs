// The room as people who use chat interfaces expect it, in a real browser
// against the built server and the fake model: the mode after a reload,
// dialogs from the keyboard, the reconnect banner, regenerate and edit,
// models and cost in sight, shortcuts.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fastDemoRules, Stack } from "./harness.mjs";

const T = { timeout: 20000 };

let s;
let page;
// A slow reply, to be stopped while it streams.
const SLOW = { model: "demo-lead", last_contains: "慢慢说", content: "好的，".repeat(400), fragment_chars: 2, delay_ms: 20 };
// The master's model after the switch.
const SWITCHED = { model: "demo-lead-2", content: "这是换了模型之后的回答。" };

before(async () => {
  s = await new Stack().start([SLOW, SWITCHED, ...fastDemoRules()]);
  await s.installStarterTeam();
  for (const name of ["chat", "other"]) {
    await s.api("POST", "/api/rooms", { name });
    await s.api("PUT", `/api/rooms/${name}/team`, { team: "starter-team" });
  }
  page = await s.page();
});
after(async () => s && (await s.stop()));

const idle = (p = page) => p.locator('[data-testid="room-status"]').getByText("空闲").waitFor(T);
const pressed = (p = page) => p.evaluate(() => document.querySelector(".segmented button.on")?.textContent);
const focused = (p = page) =>
  p.evaluate(() => document.activeElement?.id || document.activeElement?.getAttribute("data-testid") || document.activeElement?.tagName);

async function say(text, p = page) {
  await p.getByLabel("消息").fill(text);
  await p.getByLabel("消息").press("Enter");
}

/** The room answered the last message: a reply after it, nothing streaming, the room idle. */
async function answered(p = page) {
  await p.waitForFunction(
    () => {
      const items = [...document.querySelectorAll(".conv-list > [data-key]")];
      const lastUser = items.findLastIndex((el) => el.dataset.testid === "msg-user");
      const status = document.querySelector('[data-testid="room-status"]')?.textContent ?? "";
      return (
        lastUser >= 0 &&
        items.slice(lastUser + 1).some((el) => el.dataset.testid === "msg-master") &&
        !document.querySelector(".streaming, .queued") &&
        status.includes("空闲")
      );
    },
    null,
    T,
  );
}

test("an idle room in Build shows Build after a reload and after a room switch", T, async () => {
  await page.goto(s.base + "/#/room/chat");
  await page.getByRole("button", { name: "Build", exact: true }).click();
  await page.waitForFunction(() => document.querySelector(".segmented button.on")?.textContent === "Build", null, T);
  await page.reload();
  await idle();
  await page.waitForFunction(() => !!document.querySelector(".segmented button.on"), null, T);
  assert.equal(await pressed(), "Build");
  await page.goto(s.base + "/#/room/other");
  await page.waitForFunction(() => document.querySelector(".segmented button.on")?.textContent === "Plan", null, T);
  await page.goto(s.base + "/#/room/chat");
  await page.locator(".room-head h2").getByText("chat").waitFor(T);
  await page.waitForFunction(() => document.querySelector(".segmented button.on")?.textContent === "Build", null, T);
  await page.getByRole("button", { name: "Plan", exact: true }).click();
  await page.waitForFunction(() => document.querySelector(".segmented button.on")?.textContent === "Plan", null, T);
});

test("dialogs: the run record traps the focus, closes on Esc and gives the focus back; so does search", T, async () => {
  await page.goto(s.base + "/#/room/chat");
  await say("你好");
  await answered();
  await page.getByTestId("requests-button").click();
  await page.getByTestId("request-list").waitFor(T);
  assert.ok(await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]')), "focus moves into the dialog");
  for (let i = 0; i < 6; i++) {
    await page.keyboard.press(i % 2 ? "Shift+Tab" : "Tab");
    assert.ok(await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]')), "Tab stays in the dialog");
  }
  await page.keyboard.press("Escape");
  await page.getByTestId("timeline-dialog").waitFor({ state: "detached", ...T });
  assert.equal(await focused(), "requests-button");
  // Search: closed with Esc, the focus is back in the message box.
  await page.getByLabel("消息").focus();
  await page.keyboard.press("Control+k");
  await page.getByTestId("search-input").waitFor(T);
  await page.keyboard.press("Escape");
  await page.getByTestId("search-dialog").waitFor({ state: "detached", ...T });
  assert.equal(await focused(), "composer");
  // A hit opens its message, which takes the focus.
  await page.keyboard.press("Control+k");
  await page.getByTestId("search-input").fill("你好");
  await page.getByTestId("search-hit").first().waitFor(T);
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.activeElement?.hasAttribute("data-mid"), null, T);
});

test("the reconnect banner counts down, and the lost connection's toast goes once it is back", { timeout: 60000 }, async () => {
  await page.goto(s.base + "/#/room/chat");
  await idle();
  await s.killServer();
  const banner = page.getByTestId("conn-banner");
  try {
    await banner.waitFor(T);
    // An API call while the server is away: its failure is a toast.
    await page.getByTestId("requests-button").click();
    await page
      .getByTestId("toast-error")
      .getByText(/连不上 Orvanta 服务器/)
      .waitFor(T);
    await page.keyboard.press("Escape");
    // Waiting for a retry of two seconds or more, the figure goes down.
    const seconds = async () => Number((/(\d+) 秒后重连/.exec((await banner.textContent()) ?? "") ?? [])[1] ?? 0);
    let start = 0;
    for (const end = Date.now() + 20000; Date.now() < end && start < 2; await new Promise((r) => setTimeout(r, 100)))
      start = await seconds();
    assert.ok(start >= 2, "a retry of two seconds or more");
    await page.waitForFunction(
      (n) => {
        const m = /(\d+) 秒后重连/.exec(document.querySelector('[data-testid="conn-banner"]')?.textContent ?? "");
        return m && Number(m[1]) < n;
      },
      start,
      T,
    );
  } finally {
    await s.restartServer();
  }
  await page.getByRole("button", { name: "立即重连" }).click();
  await banner.waitFor({ state: "detached", ...T });
  await page.getByTestId("toast-info").getByText("已重新连接").first().waitFor(T);
  assert.equal(
    await page
      .getByTestId("toast-error")
      .getByText(/连不上 Orvanta 服务器/)
      .count(),
    0,
  );
});

test("search marks every match whole, in the answer and in the Ctrl+K list", T, async () => {
  await page.goto(s.base + "/#/room/chat");
  // Two matches a window apart: the old snippet ended in the second one ("…需要一个<mark>情</mark>…").
  await say("我们今天晚上一起去公园需要一个情绪我们今天晚上一情绪我们今天晚上一起去公园慢慢地走路然后回家吃");
  await answered();
  for (const q of ["情绪", "公园", "走路"]) {
    const r = await s.api("GET", "/api/search?q=" + encodeURIComponent(q) + "&room=chat");
    const marks = r.hits.map((h) => [...h.snippet.matchAll(/<mark>(.*?)<\/mark>/g)].map((m) => m[1]));
    assert.ok(marks.length > 0 && marks.every((m) => m.length > 0 && m.every((t) => t === q)), `${q}: ${JSON.stringify(marks)}`);
  }
  await page.keyboard.press("Control+k");
  await page.getByTestId("search-input").fill("情绪");
  await page.getByTestId("search-hit").first().waitFor(T);
  assert.deepEqual(await page.getByTestId("search-hit").first().locator("mark").allTextContents(), ["情绪", "情绪"]);
  await page.keyboard.press("Escape");
});

test("regenerate the last answer and edit a sent message: each a new request, the history keeps both", T, async () => {
  await page.goto(s.base + "/#/room/other");
  await say("写一篇关于城市夜跑的短文");
  await answered();
  const users = page.getByTestId("msg-user");
  const before = await users.count();
  // Only the room's last answer offers it.
  assert.equal(await page.getByTestId("regenerate-button").count(), 1);
  await page.getByTestId("msg-master").last().hover();
  await page.getByTestId("regenerate-button").click();
  await page.waitForFunction((n) => document.querySelectorAll('[data-testid="msg-user"]').length === n + 1, before, T);
  await answered();
  assert.equal(await users.last().locator(".plain").textContent(), "写一篇关于城市夜跑的短文");
  // Edit: the text goes to the message box; what is sent is a new request.
  await users.last().hover();
  await users.last().getByTestId("edit-button").click();
  await page.getByTestId("edit-note").waitFor(T);
  assert.equal(await page.getByLabel("消息").inputValue(), "写一篇关于城市夜跑的短文");
  await page.getByLabel("消息").fill("写一篇关于城市夜跑的短文，三百字");
  await page.getByLabel("消息").press("Enter");
  await page.waitForFunction((n) => document.querySelectorAll('[data-testid="msg-user"]').length === n + 2, before, T);
  await answered();
  assert.equal(await page.getByTestId("edit-note").count(), 0);
  await page.waitForFunction(() => document.getElementById("composer").value === "", null, T);
  // ArrowUp in the empty box brings back the last message; Esc leaves it.
  await page.getByLabel("消息").press("ArrowUp");
  assert.equal(await page.getByLabel("消息").inputValue(), "写一篇关于城市夜跑的短文，三百字");
  await page.getByLabel("消息").press("Escape");
  assert.equal(await page.getByLabel("消息").inputValue(), "");
  // After a reload the history holds all three requests.
  await page.reload();
  await page.waitForFunction((n) => document.querySelectorAll('[data-testid="msg-user"]').length === n + 2, before, T);
  const texts = await users.locator(".plain").allTextContents();
  assert.deepEqual(texts.slice(-3), ["写一篇关于城市夜跑的短文", "写一篇关于城市夜跑的短文", "写一篇关于城市夜跑的短文，三百字"]);
});

test("shortcuts: Esc stops a streaming reply, which a reload still shows as a stop to send again; ? lists the shortcuts", T, async () => {
  await page.goto(s.base + "/#/room/other");
  await say("慢慢说");
  const reply = page.locator('[data-testid="msg-master"].streaming');
  await reply.waitFor(T);
  await page.waitForFunction(() => Number(document.querySelector('[data-testid="msg-master"].streaming')?.dataset.chars) > 20, null, T);
  await page.keyboard.press("Escape");
  await idle();
  await page.getByTestId("stopped").first().waitFor(T);
  const seen = await page.getByTestId("msg-master").last().locator(".content").textContent();
  // After a reload: the text as far as it came, then the stop with a way to send again, not a failure.
  await page.reload();
  await page.getByTestId("msg-stopped").last().waitFor(T);
  const stop = page.getByTestId("msg-stopped").last();
  assert.ok((await stop.textContent()).includes("lead 的回复已停止"));
  assert.equal(await page.getByTestId("msg-error").count(), 0);
  assert.ok(await page.getByTestId("msg-master").last().getByTestId("stopped").isVisible(), "the reply is marked stopped");
  const kept = await page.getByTestId("msg-master").last().locator(".content").textContent();
  assert.ok(kept.length > 0 && seen.startsWith(kept.slice(0, 20)), `${kept.slice(0, 40)} / ${seen.slice(0, 40)}`);
  const users = await page.getByTestId("msg-user").count();
  await stop.getByTestId("resend").click();
  await page.waitForFunction((n) => document.querySelectorAll('[data-testid="msg-user"]').length === n + 1, users, T);
  await page.locator('[data-testid="msg-master"].streaming').waitFor(T);
  await page.keyboard.press("Escape");
  await idle();
  // `?` outside a text field; the list is also behind the menu's help button.
  await page.locator(".room-head h2").click();
  await page.keyboard.press("?");
  const list = page.getByTestId("shortcuts-dialog");
  await list.getByText("停止正在进行的回复").waitFor(T);
  await list.getByText("编辑上一条消息").waitFor(T);
  await page.keyboard.press("Escape");
  await list.waitFor({ state: "detached", ...T });
  await page.getByTestId("shortcuts-button").click();
  await list.waitFor(T);
  await page.keyboard.press("Escape");
  await list.waitFor({ state: "detached", ...T });
});

test("the message box says before sending which agents have no key, and the roster shows models and keys", T, async () => {
  await page.goto(s.base + "/#/room/chat");
  const warning = page.getByTestId("key-warning");
  await warning.waitFor(T);
  for (const a of ["@lead", "@planner", "@writer", "@critic"]) assert.ok((await warning.textContent()).includes(a), a);
  assert.ok((await warning.textContent()).includes("DEEPSEEK_API_KEY"));
  await page.getByRole("tab", { name: "动态" }).click();
  const lead = page.locator('[data-testid="roster-agent"][data-agent="lead"]');
  assert.equal(await lead.getByTestId("roster-model").textContent(), "openai · demo-lead");
  assert.equal(await lead.getByTestId("roster-key").textContent(), "未设置 DEEPSEEK_API_KEY");
});

test("cost: with a price table the page's figures are the stored usage at those prices", { timeout: 40000 }, async () => {
  await page.goto(s.base + "/#/user");
  const editor = page.getByTestId("price-editor");
  await editor.waitFor(T);
  for (const [model, input, output] of [
    ["demo-lead", "2", "8"],
    ["demo-planner", "1", "2"],
    ["demo-writer", "4", "16"],
  ]) {
    await page.getByTestId("price-add").click();
    const row = page.getByTestId("price-row").last();
    await row.getByLabel("模型").fill(model);
    await row.locator("input").nth(1).fill(input);
    await row.locator("input").nth(2).fill(output);
  }
  await page.getByTestId("price-save").click();
  await page.getByTestId("toast-ok").getByText("价格表已保存").waitFor(T);
  const table = await s.api("GET", "/api/user/prices");
  assert.equal(table.models.length, 3);

  await page.goto(s.base + "/#/room/chat");
  await page.getByRole("button", { name: "Build", exact: true }).click();
  await say("写一篇关于城市夜跑的短文");
  await page.locator('[data-testid="msg-master"]').getByText("本次交付").waitFor(T);
  await idle();
  // Each reply shows its tokens.
  assert.ok((await page.getByTestId("msg-tokens").count()) > 0);
  await page.reload();
  await idle();
  const usage = await s.api("GET", "/api/rooms/chat/token-usage?by=agent");
  const price = Object.fromEntries(table.models.map((m) => ["demo-" === m.model.slice(0, 5) ? m.model.slice(5) : m.model, m]));
  let expected = 0;
  for (const [agent, u] of Object.entries(usage.by_agent)) {
    if (price[agent]) expected += (u.prompt_tokens * price[agent].input + u.completion_tokens * price[agent].output) / 1e6;
  }
  const text = (await page.getByTestId("room-cost-head").textContent()).replace(/[^\d.]/g, "");
  const shown = Number(text);
  // Equal as far as the figure is written.
  const half = 0.5 * 10 ** -(text.split(".")[1]?.length ?? 0);
  assert.ok(expected > 0);
  assert.ok(Math.abs(shown - expected) <= half + 1e-12, `${shown} vs ${expected}`);
  // Per request: the run record lists each request's cost.
  await page.getByTestId("requests-button").click();
  await page.getByTestId("request-cost").first().waitFor(T);
  await page.keyboard.press("Escape");
  await page.getByRole("tab", { name: "动态" }).click();
  await page.getByTestId("room-cost").waitFor(T);
});

test("at 390 px the room's head leaves the conversation its height, its controls in reach", T, async () => {
  const p = await s.page();
  await p.setViewportSize({ width: 390, height: 844 });
  await p.goto(s.base + "/#/room/chat");
  await p.getByLabel("消息").waitFor(T);
  const bottom = await p.evaluate(() => document.querySelector(".room-head").getBoundingClientRect().bottom);
  assert.ok(bottom <= 160, `the head ends at ${bottom} px of 844`);
  for (const name of ["Plan", "Build", "打开工作区"]) {
    const box = await p.getByRole("button", { name, exact: true }).boundingBox();
    assert.ok(box && box.x >= 0 && box.x + box.width <= 390, `${name} is in sight`);
  }
  await p.close();
});

test("the model switch: the roster's control writes the model, the next request uses it", T, async () => {
  await page.goto(s.base + "/#/room/other");
  await page.getByRole("tab", { name: "动态" }).click();
  const lead = page.locator('[data-testid="roster-agent"][data-agent="lead"]');
  await lead.getByRole("button", { name: "更换" }).click();
  await lead.getByTestId("model-input").fill("demo-lead-2");
  await lead.getByTestId("model-save").click();
  await lead.getByTestId("roster-model").getByText("demo-lead-2").waitFor(T);
  await say("换了模型吗");
  await page.getByTestId("msg-master").getByText("这是换了模型之后的回答。").waitFor(T);
  const reqs = JSON.parse(fs.readFileSync(path.join(s.dir, "req.json"), "utf8"));
  assert.equal(reqs.filter((r) => r.body.messages.at(-1)?.content?.includes?.("换了模型吗")).at(-1)?.body.model, "demo-lead-2");
});
