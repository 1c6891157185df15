// A server that goes away and comes back: nothing that was shown is lost.
// The reply cut by the crash stays, marked interrupted; a message sent while
// the room's history loaded stays; a room opened while the server was away
// loads when it returns; the failure is one toast.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Stack } from "./harness.mjs";

const T = { timeout: 30000 };
let s;
before(async () => {
  s = await new Stack().start([
    { last_contains: "总结核心经验", content: "SKIP" },
    { system_contains: "你是一个团队成员，总结工作经验。", content: "SKIP" },
    { model: "demo-lead", last_contains: "慢慢讲", content: "很长的故事。".repeat(2000), fragment_chars: 6, delay_ms: 30 },
    { content: "好的，已记下。" },
  ]);
  await s.installStarterTeam();
  for (const name of ["crash", "other"]) {
    await s.api("POST", "/api/rooms", { name });
    await s.api("PUT", `/api/rooms/${name}/team`, { team: "starter-team" });
  }
});
after(async () => s && (await s.stop()));

test("a crash mid-reply keeps the partial reply, marked interrupted; a room opened meanwhile loads on return", async () => {
  const p = await s.page();
  await p.goto(s.base + "/#/room/other");
  await p.getByLabel("消息").fill("记一下：周三开会");
  await p.getByLabel("消息").press("Enter");
  await p.locator('[data-testid="msg-master"]').getByText("好的，已记下。").waitFor(T);
  await p.locator('[data-testid="room-status"]').getByText("空闲").waitFor(T);

  // The room's first loads are answered before the message is stored and
  // arrive after it was sent: the sent message stays.
  let release;
  const released = new Promise((r) => (release = r));
  await p.route("**/api/rooms/crash/messages*", async (r) => {
    const answer = await r.fetch();
    await released;
    await r.fulfill({ response: answer });
  });
  await p.goto(s.base + "/#/room/crash");
  await p.locator('[data-testid="conversation"]').waitFor(T);
  await p.getByLabel("消息").fill("慢慢讲一个故事");
  await p.getByLabel("消息").press("Enter");
  await p.waitForFunction(() => Number(document.querySelector('[data-testid="msg-master"].streaming')?.dataset.chars ?? 0) > 60, null, T);
  release();
  await p.locator('[data-testid="msg-user"]').getByText("慢慢讲一个故事").waitFor(T);
  await s.killServer();
  await p.locator('[data-testid="conn-banner"]').waitFor(T);
  await s.restartServer();
  const cut = p.locator('[data-testid="msg-master"]').filter({ has: p.locator('[data-testid="interrupted"]') });
  await cut.getByText("很长的故事。", { exact: false }).first().waitFor(T);
  await p.locator('[data-testid="msg-user"]').getByText("慢慢讲一个故事").waitFor(T);

  // The room opened during the outage (before it loaded) shows its history after the return.
  await p.goto(s.base + "/#/room/crash");
  await s.killServer();
  await p.evaluate(() => (location.hash = "#/room/other"));
  await p.locator('[data-testid="conn-banner"]').waitFor(T);
  await s.restartServer();
  await p.locator('[data-testid="msg-master"]').getByText("好的，已记下。").waitFor(T);
  // However often it failed, each failure text was shown once at a time.
  const texts = await p.locator('[data-testid="toast-error"]').allTextContents();
  assert.equal(new Set(texts).size, texts.length, texts.join(" | "));
  assert.deepEqual(p.errors, []);
});
