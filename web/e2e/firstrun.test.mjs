// A first run in a real browser: no team installed, one click installs the
// starter team, one creates its room, one sends the suggested first message.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { fastDemoRules, Stack } from "./harness.mjs";

let s;
before(async () => {
  s = await new Stack().start(fastDemoRules());
});
after(async () => s && (await s.stop()));

const T = { timeout: 20000 };

// The installed agents talk to the fake model instead of the real provider.
async function pointTeamAtFakeModel() {
  for (const name of ["lead", "planner", "writer", "critic"]) {
    const file = `/api/teams/starter-team/agents/${name}/files/AGENT.md`;
    const { content } = await s.api("GET", file);
    const text = content
      .replace(/^provider: .*$/m, "provider: openai")
      .replace(/^model: .*$/m, `model: demo-${name}\nbase_url: http://127.0.0.1:${s.fakePort}/v1`);
    await s.api("PUT", file, { content: text });
  }
}

test("three clicks from an empty server to a streaming answer", async () => {
  const page = await s.page();
  await page.goto(s.base + "/");
  const hint = page.getByTestId("no-team-hint");
  await hint.waitFor(T);

  await page.getByTestId("install-starter").click(); // 1
  await page.getByTestId("no-team-hint").waitFor({ state: "detached", ...T });
  assert.equal(await page.getByLabel("团队").inputValue(), "starter-team");
  assert.equal(await page.getByLabel("房间名称").inputValue(), "入门写作");
  await page.waitForFunction(() => document.activeElement?.textContent?.trim() === "创建", null, T);
  const teams = await s.api("GET", "/api/teams");
  assert.ok(
    teams.some((t) => t.id === "starter-team"),
    "the team is installed",
  );
  // Its knowledge is in place, as TEAM.md promises.
  assert.deepEqual(await s.api("GET", "/api/teams/starter-team/knowledge"), ["写作规范.md"]);
  const rule = await s.api("GET", "/api/teams/starter-team/knowledge/" + encodeURIComponent("写作规范.md"));
  assert.ok(rule.content.length > 0);
  await pointTeamAtFakeModel();

  await page.getByRole("button", { name: "创建", exact: true }).click(); // 2
  await page.waitForURL((u) => decodeURIComponent(u.hash) === "#/room/入门写作", T);
  const suggestion = page.getByTestId("suggestion");
  await suggestion.waitFor(T);

  await suggestion.click(); // 3
  await page.locator('[data-testid="msg-user"]').getByText("为什么值得每天散步").waitFor(T);
  await page.locator('[data-testid="msg-master"]').getByText("分两个阶段").first().waitFor(T);
  assert.equal(await page.getByTestId("suggestion").count(), 0, "the suggestion goes once the room has messages");
  assert.deepEqual(page.errors, []);
});
