// Search (Ctrl+K), forking a room from a message, and the request timeline
// in a real browser against the built server and the fake model.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { fastDemoRules, Stack } from "./harness.mjs";

let s;
let page;
before(async () => {
  s = await new Stack().start(fastDemoRules());
  await s.installStarterTeam();
  for (const name of ["srch", "other"]) {
    await s.api("POST", "/api/rooms", { name });
    await s.api("PUT", `/api/rooms/${name}/team`, { team: "starter-team" });
  }
  page = await s.page();
});
after(async () => s && (await s.stop()));

const T = { timeout: 20000 };

test("a two-member request, then its timeline: bars in the members' lanes, a click jumps", async () => {
  await page.goto(s.base + "/#/room/srch");
  await page.getByRole("button", { name: "Build", exact: true }).click();
  await page.waitForFunction(() => document.querySelector(".segmented button.on")?.textContent === "Build");
  await page.getByLabel("消息").fill("写一篇关于城市夜跑的短文，给刚开始跑步的人看");
  await page.getByLabel("消息").press("Enter");
  await page.locator('[data-testid="msg-master"]').getByText("本次交付").waitFor(T);
  await page.locator('[data-testid="room-status"]').getByText("空闲").waitFor(T);
  await page.reload();
  const user = page.locator('[data-testid="msg-user"]').filter({ hasText: "城市夜跑" }).first();
  await user.hover();
  await user.getByTestId("timeline-button").click();
  const chart = page.getByTestId("gantt");
  await chart.waitFor(T);
  for (const member of ["planner", "writer"]) {
    const bar = chart.locator(`[data-testid="gantt-bar"][data-kind="member"][data-lane="${member}"]`);
    assert.ok((await bar.count()) >= 1, "a member bar in the lane of " + member);
  }
  assert.ok((await chart.locator('[data-testid="gantt-bar"].critical').count()) >= 2);
  // The skill call sits in its member's lane, under the member's bar.
  const tool = chart.locator('[data-testid="gantt-bar"][data-kind="tool"]').first();
  const toolLane = await tool.getAttribute("data-lane");
  assert.ok(["planner", "writer", "critic"].includes(toolLane), "tool in lane " + toolLane);
  const memberBox = await chart.locator(`[data-testid="gantt-bar"][data-kind="member"][data-lane="${toolLane}"]`).first().boundingBox();
  const toolBox = await tool.boundingBox();
  assert.ok(toolBox.y > memberBox.y, "the tool is nested below its member");
  const linked = chart.locator('[data-testid="gantt-bar"][data-kind="member"][data-lane="writer"]').first();
  const id = await linked.getAttribute("data-message");
  assert.ok(id, "the writer's run produced a message");
  await linked.hover();
  await page.getByTestId("gantt-hover").getByText("member").waitFor(T);
  await linked.click();
  await page.getByTestId("timeline-dialog").waitFor({ state: "detached", ...T });
  await page.locator(`[data-mid="${id}"].highlight`).waitFor(T);

  // The room's list of requests opens the same picture.
  await page.getByTestId("requests-button").click();
  await page.getByTestId("request-row").first().click();
  await page.getByTestId("gantt").waitFor(T);
  await page.keyboard.press("Escape");
  await page.mouse.click(5, 5);
});

test("Ctrl+K finds a message of another room and opens it there, marked", async () => {
  await page.goto(s.base + "/#/room/other");
  await page.locator(".room-head").waitFor(T);
  await page.keyboard.press("Control+k");
  await page.getByTestId("search-input").fill("城市夜跑");
  const hit = page.locator('[data-testid="search-hit"][data-room="srch"][data-kind="message"]').first();
  await hit.waitFor(T);
  assert.ok((await hit.innerHTML()).includes("<mark>"));
  await hit.click();
  await page.waitForURL(/#\/room\/srch$/);
  await page.locator(".msg.highlight").waitFor(T);
  assert.match(await page.locator(".msg.highlight").innerText(), /城市夜跑/);

  // A query of nothing but operators answers a clear message, not a crash.
  await page.keyboard.press("Control+k");
  await page.getByTestId("search-input").fill("* -");
  await page.locator(".search-error").getByText("empty search").waitFor(T);
  await page.keyboard.press("Escape");
});

test("从这里分支 asks a name and opens the new room with the conversation up to there", async () => {
  const p = await s.browser.newPage();
  p.on("dialog", (d) => void d.accept("夜跑分支"));
  await p.goto(s.base + "/#/room/srch");
  const user = p.locator('[data-testid="msg-user"]').filter({ hasText: "城市夜跑" }).first();
  await user.waitFor(T);
  await user.hover();
  await user.getByTestId("fork-button").click();
  await p.waitForURL(/#\/room\/%E5%A4%9C%E8%B7%91%E5%88%86%E6%94%AF$/);
  await p.locator('[data-testid="msg-user"]').getByText("城市夜跑").waitFor(T);
  assert.equal(await p.locator('[data-testid="msg-master"]').count(), 0, "nothing after the message");
  const rooms = await s.api("GET", "/api/rooms");
  assert.equal(rooms.find((r) => r.id === "夜跑分支")?.team, "starter-team");
  await p.close();
  assert.deepEqual(page.errors, []);
});
