// A reload in the middle of a streamed reply: the page shows the text so far
// at once and the whole reply, once, when it ends.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Stack } from "./harness.mjs";

const SENTENCES = Array.from({ length: 60 }, (_, i) => `第${i + 1}句。`).join("");
const T = { timeout: 30000 };

let s;
before(async () => {
  s = await new Stack().start([{ model: "demo-lead", content: SENTENCES, fragment_chars: 2, delay_ms: 40 }]);
  await s.installStarterTeam();
  await s.api("POST", "/api/rooms", { name: "rr", team: "starter-team", master: "lead", members: ["writer"] });
});
after(async () => s && (await s.stop()));

const masterText = (page) => page.locator('[data-testid="msg-master"][data-agent="lead"]').allTextContents();

test("reload mid-reply shows the whole reply once", async () => {
  const page = await s.page();
  await page.goto(s.base + "/#/room/rr");
  await page.getByLabel("消息").fill("讲一个很长的故事");
  await page.getByLabel("消息").press("Enter");
  const reply = page.locator('[data-testid="msg-master"][data-agent="lead"]');
  await reply.getByText("第8句").waitFor(T);
  await page.reload();
  // The text streamed so far is back at once, while the reply still runs.
  await reply.getByText("第8句").waitFor(T);
  const during = (await masterText(page)).join("");
  assert.ok(!during.includes("第60句"), "the reply was still streaming at the reload");
  await reply.getByText("第60句。").waitFor(T);
  await page.locator('[data-testid="room-status"]').getByText("空闲").waitFor(T);
  const texts = await masterText(page);
  const whole = texts.filter((t) => t.includes("第1句。"));
  assert.equal(whole.length, 1, "one reply item: " + JSON.stringify(texts));
  assert.ok(whole[0].includes(SENTENCES), "the whole reply without gap or duplicate: " + whole[0]);
  assert.equal(texts.join("").split("第30句。").length, 2, "no sentence twice");
  assert.deepEqual(page.errors, []);
  // Once stored, another reload shows it from the history, still once.
  await page.reload();
  await reply.getByText("第60句。").waitFor(T);
  assert.equal((await masterText(page)).filter((t) => t.includes("第1句。")).length, 1);
  await page.close();
});
