// The room as people who use chat interfaces expect it, in a real browser
// against the built server and the fake model: the mode after a reload,
// dialogs from the keyboard, the reconnect banner, regenerate and edit,
// models and cost in sight, shortcuts.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { fastDemoRules, Stack } from "./harness.mjs";

const T = { timeout: 20000 };

let s;
let page;
before(async () => {
  s = await new Stack().start(fastDemoRules());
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
  await idle();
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
  for (const end = Date.now() + 20000; Date.now() < end && start < 2; await new Promise((r) => setTimeout(r, 100))) start = await seconds();
  assert.ok(start >= 2, "a retry of two seconds or more");
  await page.waitForFunction(
    (n) => {
      const m = /(\d+) 秒后重连/.exec(document.querySelector('[data-testid="conn-banner"]')?.textContent ?? "");
      return m && Number(m[1]) < n;
    },
    start,
    T,
  );
  await s.restartServer();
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
  await idle();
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
