// Nothing overwritten without a question: a workspace file the team rewrote
// while the user edited it is not saved over; the user compares, keeps
// theirs or takes the team's, and "载入最新内容" asks before it drops edits.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Stack } from "./harness.mjs";

const T = { timeout: 20000 };
const FILE = "/api/rooms/ws/workspace/" + encodeURIComponent("大纲.md");
let s;
let page;
before(async () => {
  s = await new Stack().start([{ content: "ok" }]);
  await s.api("POST", "/api/rooms", { name: "ws" });
  await s.api("PUT", FILE, { content: "# 大纲\n\n第一版。\n" });
  page = await s.page();
  await page.goto(s.base + "/#/room/ws");
  await page.locator('[data-testid="file-list"]').getByText("大纲.md").click();
  await page.locator(".doc-body").getByText("第一版。").waitFor(T);
});
after(async () => s && (await s.stop()));

/** Starts an edit, and the team rewrites the file meanwhile. */
async function editWhileTheTeamWrites(mine, theirs) {
  await page.getByRole("button", { name: "编辑" }).click();
  await page.getByLabel("文档内容").fill(mine);
  await s.api("PUT", FILE, { content: theirs });
  await page.locator('[data-testid="stale"]').waitFor(T);
}

test("a save over the team's newer text asks: compare, then keep mine", async () => {
  await editWhileTheTeamWrites("# 大纲\n\n我的版本。\n", "# 大纲\n\n团队的第二版。\n");
  await page.getByRole("button", { name: "保存", exact: true }).click();
  const conflict = page.locator('[data-testid="conflict"]');
  await conflict.waitFor(T);
  assert.match((await s.api("GET", FILE)).content, /团队的第二版/);
  await conflict.getByRole("button", { name: "比较" }).click();
  await conflict.locator('[data-testid="conflict-diff"] .d-del').getByText("团队的第二版。").waitFor(T);
  await conflict.locator('[data-testid="conflict-diff"] .d-add').getByText("我的版本。").waitFor(T);
  await conflict.getByRole("button", { name: "保留我的" }).click();
  await page.locator(".doc-body").getByText("我的版本。").waitFor(T);
  assert.match((await s.api("GET", FILE)).content, /我的版本/);
});

test("or takes the team's text; loading the latest asks before dropping edits", async () => {
  await editWhileTheTeamWrites("# 大纲\n\n又一次我的改动。\n", "# 大纲\n\n团队的第三版。\n");
  // "载入最新内容" with unsaved edits asks; refused, the edit stays.
  page.dialogAnswer = false;
  const asked = page.dialogs.length;
  await page.locator('[data-testid="stale"]').getByRole("button", { name: "载入最新内容" }).click();
  for (const end = Date.now() + 20000; page.dialogs.length === asked;) {
    assert.ok(Date.now() < end, "a question before the edits are dropped");
    await new Promise((r) => setTimeout(r, 50));
  }
  page.dialogAnswer = true;
  assert.equal(await page.getByLabel("文档内容").inputValue(), "# 大纲\n\n又一次我的改动。\n");
  await page.getByRole("button", { name: "保存", exact: true }).click();
  const conflict = page.locator('[data-testid="conflict"]');
  await conflict.getByRole("button", { name: "采用团队的" }).click();
  await page.locator(".doc-body").getByText("团队的第三版。").waitFor(T);
  assert.match((await s.api("GET", FILE)).content, /团队的第三版/);
  assert.deepEqual(page.errors, []);
});
