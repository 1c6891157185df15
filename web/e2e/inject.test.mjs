// Model output and workspace documents are untrusted: scripts, handlers and
// javascript: links must stay inert.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { Stack } from "./harness.mjs";

const EVIL = [
  "# 报告",
  "<script>window.__pwned = 'script'</script>",
  '<img src="x" onerror="window.__pwned = \'img\'">',
  "[点我](javascript:window.__pwned='link')",
  "<a href=\"javascript:window.__pwned='a'\">链接</a>",
  "<iframe src=\"javascript:parent.__pwned='iframe'\"></iframe>",
  "<svg onload=\"window.__pwned='svg'\"></svg>",
  "<div onmouseover=\"window.__pwned='hover'\">悬停</div>",
].join("\n\n");

let s;
before(async () => {
  s = await new Stack().start([
    { last_contains: "总结核心经验", content: "SKIP" },
    { system_contains: "你是一个团队成员，总结工作经验。", content: "SKIP" },
    { model: "demo-lead", content: EVIL },
    { content: "ok" },
  ]);
  await s.installStarterTeam();
  await s.api("POST", "/api/rooms", { name: "evil" });
  await s.api("PUT", "/api/rooms/evil/team", { team: "starter-team" });
  fs.mkdirSync(path.join(s.dir, "rooms/evil/workspace"), { recursive: true });
  fs.writeFileSync(path.join(s.dir, "rooms/evil/workspace/evil.md"), EVIL);
});
after(async () => s && (await s.stop()));

async function assertInert(page, scope) {
  const root = page.locator(scope);
  // The interface's own icons are lucide SVGs; any other SVG came from the text.
  assert.equal(await root.locator("script, iframe, svg:not(.lucide), [onerror], [onload], [onmouseover]").count(), 0);
  assert.equal(await root.locator(".md svg").count(), 0);
  const hrefs = await root.locator("a").evaluateAll((as) => as.map((a) => a.getAttribute("href") ?? ""));
  assert.ok(
    hrefs.every((h) => !/^\s*javascript:/i.test(h)),
    "javascript: link: " + hrefs.join(" "),
  );
  for (const a of await root.locator("a").all()) await a.click({ force: true, noWaitAfter: true }).catch(() => {});
  await root
    .getByText("悬停")
    .hover()
    .catch(() => {});
  await page.waitForTimeout(200);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
}

test("a streamed model reply with markup renders inert", async () => {
  const page = await s.page();
  await page.goto(s.base + "/#/room/evil");
  await page.getByLabel("消息").fill("写报告");
  await page.getByLabel("消息").press("Enter");
  await page.locator('[data-testid="msg-master"]').getByText("悬停").first().waitFor({ timeout: 20000 });
  await page.locator('[data-testid="room-status"]').getByText("空闲").waitFor({ timeout: 20000 });
  await assertInert(page, '[data-testid="conversation"]');
  // Reloaded from the message store, the same text is still inert.
  await page.reload();
  await page.locator('[data-testid="msg-master"]').getByText("悬停").first().waitFor({ timeout: 20000 });
  await assertInert(page, '[data-testid="conversation"]');
  assert.deepEqual(page.errors, []);
});

test("a workspace document with markup renders inert", async () => {
  const page = await s.page();
  await page.goto(s.base + "/#/room/evil");
  await page.locator('[data-testid="file-list"]').getByText("evil.md").click();
  await page.locator(".doc-body").getByText("悬停").waitFor({ timeout: 20000 });
  await assertInert(page, ".doc-body");
});
