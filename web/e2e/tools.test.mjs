// A member's tool calls in the conversation: the demo's word-count call and a
// failing command, each with its command, status and output, live and after
// a reload; the failed one marked.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { fastDemoRules, Stack } from "./harness.mjs";

const FAILING = "ls /orvanta-no-such-dir";

/** The demo, with the writer's round also running a command that fails. */
function rules() {
  return fastDemoRules().map((r) =>
    r.tool_calls
      ? {
          ...r,
          tool_calls: [...r.tool_calls, { id: "call_fail", name: "skill_word_count", arguments: JSON.stringify({ command: FAILING }) }],
        }
      : r,
  );
}

let s;
let page;
before(async () => {
  s = await new Stack().start(rules());
  await s.installStarterTeam();
  await s.api("POST", "/api/rooms", { name: "tools", type: "project" });
  await s.api("PUT", "/api/rooms/tools/team", { team: "starter-team" });
  page = await s.page();
});
after(async () => s && (await s.stop()));

const T = { timeout: 20000 };

async function calls() {
  const list = page.locator('[data-testid="tool-call"]');
  await list.nth(1).waitFor(T);
  return list.evaluateAll((els) =>
    els.map((el) => ({
      failed: el.dataset.failed,
      marked: !!el.querySelector('[data-testid="tool-call-failed"]'),
      command: el.querySelector('[data-testid="tool-call-command"]')?.textContent ?? "",
      status: el.querySelector('[data-testid="tool-call-status"]')?.textContent ?? "",
      output: el.querySelector('[data-testid="tool-call-output"]')?.textContent ?? "",
    })),
  );
}

function check(got) {
  assert.equal(got.length, 2, JSON.stringify(got));
  const [ok, bad] = got;
  assert.match(ok.command, /word-count\/scripts\/count\.sh" workspace\/大纲\.md$/);
  assert.equal(ok.status, "退出码 0");
  assert.match(ok.output, /^大纲\.md: \d+ 字（不含标题与空白）/);
  assert.deepEqual([ok.failed, ok.marked], ["false", false]);
  assert.equal(bad.command, FAILING);
  assert.equal(bad.status, "退出码 2");
  assert.match(bad.output, /命令执行错误: exit status 2/);
  assert.deepEqual([bad.failed, bad.marked], ["true", true]);
}

test("tool calls are shown live and after a reload, the failed one marked", async () => {
  await page.goto(s.base + "/#/room/tools");
  await page.getByRole("button", { name: "Build", exact: true }).click();
  await page.waitForFunction(() => document.querySelector(".segmented button.on")?.textContent === "Build");
  await page.getByLabel("消息").fill("写一篇关于城市夜跑的短文，给刚开始跑步的人看");
  await page.getByLabel("消息").press("Enter");
  check(await calls());
  await page.locator('[data-testid="room-status"]').getByText("空闲").waitFor(T);
  await page.reload();
  check(await calls());
  assert.deepEqual(page.errors, []);
});
