// Two tabs on one room show the same conversation: a message typed in one
// appears in the other, before the answer to it, and once after a reload.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Stack } from "./harness.mjs";

const T = { timeout: 20000 };
let s;
before(async () => {
  s = await new Stack().start([
    { last_contains: "总结核心经验", content: "SKIP" },
    { system_contains: "你是一个团队成员，总结工作经验。", content: "SKIP" },
    { model: "demo-lead", last_contains: "另一个标签页", content: "收到，两边都能看到。" },
    { content: "ok" },
  ]);
  await s.installStarterTeam();
  await s.api("POST", "/api/rooms", { name: "tabs" });
  await s.api("PUT", "/api/rooms/tabs/team", { team: "starter-team" });
});
after(async () => s && (await s.stop()));

test("a message typed in tab A appears in tab B before the master's answer", async () => {
  const a = await s.page();
  const b = await s.page();
  for (const p of [a, b]) {
    await p.goto(s.base + "/#/room/tabs");
    await p.locator('[data-testid="conn-banner"]').waitFor({ state: "detached", ...T });
  }
  await a.getByLabel("消息").fill("从另一个标签页问一句");
  await a.getByLabel("消息").press("Enter");
  await b.locator('[data-testid="msg-master"]').getByText("收到，两边都能看到。").waitFor(T);
  const order = async (p) =>
    p.locator('[data-testid^="msg-"]').evaluateAll((els) => els.map((el) => el.dataset.testid + ":" + el.textContent.slice(0, 12)));
  const inB = await order(b);
  const question = inB.findIndex((x) => x.startsWith("msg-user:从另一个标签页问一句"));
  assert.ok(question >= 0, inB.join(" | "));
  assert.ok(question < inB.findIndex((x) => x.startsWith("msg-master")), inB.join(" | "));
  await b.locator('[data-testid="room-status"]').getByText("空闲").waitFor(T);
  await b.reload();
  await b.locator('[data-testid="msg-master"]').getByText("收到，两边都能看到。").waitFor(T);
  assert.equal(await b.locator('[data-testid="msg-user"]').filter({ hasText: "从另一个标签页问一句" }).count(), 1);
  assert.deepEqual([a.errors, b.errors], [[], []]);
});
