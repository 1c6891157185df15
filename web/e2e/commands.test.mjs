// Skill commands that wait for the user (the room's approve_commands), in a
// real browser: the panel shows the member, the skill and the whole command,
// also after a reload; run, refuse with a reason and run-all each answer
// from the reloaded page; Stop ends the wait.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { Stack } from "./harness.mjs";

const call = (id, command) => ({ id, name: "skill_word_count", arguments: JSON.stringify({ command }) });
const RULES = [
  { last_contains: "总结核心经验", content: "- 无" },
  { system_contains: "你是一个团队成员，总结工作经验。", content: "- 无" },
  { model: "demo-writer", last_role: "user", tool_calls: [call("a", "echo A-RAN"), call("b", "echo B-RAN")] },
  { model: "demo-writer", content: "统计完成。" },
  { content: "好的。" },
];
const TASK = "@writer 统计一下两段文字的字数并汇报结果";
const T = { timeout: 20000 };

let s;
let page;
before(async () => {
  s = await new Stack().start(RULES);
  await s.installStarterTeam();
  await s.api("POST", "/api/rooms", { name: "cmd" });
  await s.api("PUT", "/api/rooms/cmd/team", { team: "starter-team" });
  page = await s.page();
});
after(async () => s && (await s.stop()));

const panel = () => page.locator('[data-testid="command-approval"]');
// Waits for the panel with `command`, reloads, and finds it there again.
async function waitingAcrossReload(command) {
  await panel().getByText(command).waitFor(T);
  await page.reload();
  await panel().getByText(command).waitFor(T);
  assert.match(await panel().locator("h4").textContent(), /@writer 想运行 skill_word_count/);
}
async function ask() {
  await page.getByLabel("消息").fill(TASK);
  await page.getByLabel("消息").press("Enter");
}
const idle = () => page.locator('[data-testid="room-status"]').getByText("空闲").waitFor(T);
// The tool results of the writer's last request that carried any.
function toolResults() {
  const reqs = JSON.parse(fs.readFileSync(path.join(s.dir, "req.json"), "utf8"));
  const last = reqs.filter((r) => r.body.model === "demo-writer" && r.body.messages.at(-1).role === "tool").at(-1);
  return Object.fromEntries(last.body.messages.filter((m) => m.role === "tool").map((m) => [m.tool_call_id, m.content]));
}

test("the setting is switched on in the browser", async () => {
  await page.goto(s.base + "/#/room/cmd");
  await page.locator(".side-tabs").getByRole("tab", { name: "动态" }).click();
  await page.getByTestId("approve-commands").locator("input").check();
  await page.waitForFunction(
    async () => {
      const rooms = await (await fetch("/api/rooms")).json();
      return rooms.some((r) => r.id === "cmd" && r.approve_commands === true);
    },
    null,
    T,
  );
});

test("run, across a reload", async () => {
  await ask();
  await waitingAcrossReload("echo A-RAN");
  await panel().getByRole("button", { name: "运行", exact: true }).click();
  await waitingAcrossReload("echo B-RAN");
  await panel().getByRole("button", { name: "运行", exact: true }).click();
  await idle();
  assert.equal(await panel().count(), 0);
  const out = toolResults();
  assert.equal(out.a, "A-RAN\n");
  assert.equal(out.b, "B-RAN\n");
});

test("refuse with a reason and run-all, across a reload", async () => {
  await ask();
  await waitingAcrossReload("echo A-RAN");
  await panel().getByLabel("拒绝理由").fill("先别运行");
  await panel().getByRole("button", { name: "拒绝" }).click();
  await waitingAcrossReload("echo B-RAN");
  await panel().getByRole("button", { name: "本次请求全部运行" }).click();
  await idle();
  const out = toolResults();
  assert.equal(out.a, "用户拒绝执行该命令: 先别运行");
  assert.equal(out.b, "B-RAN\n");
});

test("stop ends the wait", async () => {
  await ask();
  await panel().getByText("echo A-RAN").waitFor(T);
  await page.getByRole("button", { name: "停止", exact: true }).click();
  await idle();
  assert.equal(await panel().count(), 0);
  assert.deepEqual(page.errors, []);
});
