// The access token in a real browser: a page without the cookie asks for the
// token in one sentence; a wrong token is called wrong; the right one sets
// the cookie (HttpOnly), leaves the address without the token, and the page,
// its API calls and its WebSocket work.
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import { after, before, test } from "node:test";
import { Stack } from "./harness.mjs";

const AXE_SOURCE = fs.readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

let s;
before(async () => {
  s = await new Stack().start([], { signedIn: false });
  await s.api("POST", "/api/rooms", { name: "gate" });
});
after(async () => s && (await s.stop()));

const T = { timeout: 15000 };
const ASK = "请输入访问令牌：它在服务器启动时打印的地址里，是 ?token= 后面的那一串。";
const WRONG = "这个访问令牌不对：请输入服务器启动时打印的地址里 ?token= 后面的那一串。";

test("the page asks for the token, refuses a wrong one and keeps the right one in a cookie", async () => {
  const page = await s.page();
  await page.goto(s.base + "/#/room/gate");
  const sentence = page.getByTestId("access-sentence");
  await sentence.waitFor(T);
  assert.equal(await sentence.textContent(), ASK);
  assert.equal(await page.getByTestId("toast-error").count(), 0, "no error toasts beside the question");
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-testid")), "access-token");
  await page.evaluate(AXE_SOURCE);
  const serious = await page.evaluate(async () =>
    (await window.axe.run(document.querySelector("[data-testid=access-gate]"), { resultTypes: ["violations"] })).violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => v.id),
  );
  assert.deepEqual(serious, [], "the question is accessible");

  // A wrong token: the page comes back without it and says it was wrong.
  await page.getByTestId("access-token").fill("not-the-token");
  await page.getByTestId("access-token").press("Enter");
  await page.waitForURL((u) => !u.search.includes("token"), T);
  await sentence.waitFor(T);
  assert.equal(await sentence.textContent(), WRONG);

  // The right one: the cookie is set, the address is clean, the room opens.
  await page.getByTestId("access-token").fill(s.token);
  await page.getByRole("button", { name: "进入" }).click();
  await page.waitForURL((u) => u.hash === "#/room/gate" && !u.search.includes("token"), T);
  await page.locator("#composer").waitFor(T);
  assert.equal(await page.getByTestId("access-gate").count(), 0);
  const cookies = await s.browser.cookies(s.base);
  const cookie = cookies.find((c) => c.name === s.cookieName());
  assert.ok(cookie, "the cookie is set");
  assert.equal(cookie.value, s.token);
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, "Strict");
  assert.equal(await page.evaluate(() => document.cookie), "", "scripts cannot read it");
  // The WebSocket got in: the room's status arrives.
  await page.getByTestId("conn-banner").waitFor({ state: "detached", ...T });

  // A bookmark of the address with the token signs a fresh browser in at once.
  await s.browser.clearCookies();
  const fresh = await s.page();
  await fresh.goto(`${s.base}/?token=${s.token}#/room/gate`);
  await fresh.waitForURL((u) => !u.search.includes("token"), T);
  await fresh.locator("#composer").waitFor(T);
  assert.equal(await fresh.getByTestId("access-gate").count(), 0);
  assert.deepEqual(page.errors.concat(fresh.errors), []);
});
