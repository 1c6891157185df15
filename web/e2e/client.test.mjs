// The client as a new user meets it: the agents page, overwrite and
// unsaved-edit questions, the same room live and reloaded, a narrow window,
// dark mode, code blocks with copy buttons, long messages, room deletion.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { after, before, test } from "node:test";
import { fastDemoRules, ROOT, Stack } from "./harness.mjs";

const CODE = "const pace = (km, min) => min / km;\nconsole.log(pace(5, 35));";
const CODE_REPLY = "示例如下：\n\n```js\n" + CODE + "\n```\n\n完。";

let s;
let page;
before(async () => {
  s = await new Stack().start([
    { model: "demo-lead", last_contains: "代码示例", content: CODE_REPLY, fragment_chars: 8, delay_ms: 2 },
    ...fastDemoRules(),
  ]);
  await s.installStarterTeam();
  page = await s.page();
});
after(async () => s && (await s.stop()));

const T = { timeout: 20000 };
const idle = () => page.locator('[data-testid="room-status"]').getByText("空闲").waitFor(T);
const answer = (yes) => (page.dialogAnswer = yes);
const lastDialog = () => page.dialogs[page.dialogs.length - 1] ?? "";
async function waitUntil(fn, what, ms = 20000) {
  const end = Date.now() + ms;
  while (!(await fn())) {
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test("agents page: a team's folder is a link to its team, never an agent with Delete", async () => {
  await page.goto(s.base + "/#/agents");
  const folders = page.locator('[data-testid="team-folders"]');
  await folders.getByText("starter-team").waitFor(T);
  assert.equal(await page.locator('[data-testid="agent-list"]').getByText("starter-team").count(), 0);
  assert.equal(await folders.getByRole("button", { name: /删除/ }).count(), 0);
  await folders.getByRole("link", { name: /starter-team/ }).click();
  await page.waitForURL(/#\/teams\/starter-team$/);
  await page.getByRole("heading", { name: "入门写作小组" }).waitFor(T);
});

test("a failed install is explained, with the server's text under the sentence", async () => {
  await page.goto(s.base + "/#/teams");
  await page.getByLabel("团队 ZIP").setInputFiles({ name: "notzip.zip", mimeType: "application/zip", buffer: Buffer.from("这不是压缩包") });
  await page.getByRole("button", { name: "上传安装" }).click();
  const toast = page.locator('[data-testid="toast-error"]').last();
  await toast.getByText("不是有效的 ZIP 压缩包").waitFor(T);
  await toast.locator(".toast-detail").getByText(/zip/i).waitFor(T);
  await toast.getByRole("button", { name: "关闭" }).click();
});

test("agents page: save and delete succeed on their empty answers; an existing name asks before it is reset", async () => {
  await page.goto(s.base + "/#/agents");
  await page.getByLabel("新智能体名称").fill("solo");
  await page.getByRole("button", { name: "创建" }).click();
  await page.getByRole("heading", { name: "solo" }).waitFor(T);
  const editor = page.getByLabel("AGENT.md");
  await editor.fill("---\nname: solo\ndescription: 我的\n---\n改过的。\n");
  await page.getByRole("button", { name: "保存", exact: true }).click();
  await page.locator('[data-testid="toast-ok"]').getByText("已保存").waitFor(T);
  await page.locator('[data-testid="save-state"]').getByText("已保存").waitFor(T);
  assert.match((await s.api("GET", "/api/agents/solo/files/AGENT.md")).content, /改过的/);

  // Creating "solo" again would reset AGENT.md and SOUL.md: refused here.
  answer(false);
  await page.getByLabel("新智能体名称").fill("solo");
  await page.getByRole("button", { name: "创建" }).click();
  answer(true);
  assert.match(lastDialog(), /solo.*已经存在/);
  assert.match((await s.api("GET", "/api/agents/solo/files/AGENT.md")).content, /改过的/);

  await page.getByRole("button", { name: "删除" }).click();
  assert.match(lastDialog(), /删除智能体 solo/);
  await page.getByText("选择一个智能体编辑").waitFor(T);
  assert.equal(await page.locator('[data-testid="agent-list"]').getByText("solo").count(), 0);
  assert.ok(!(await s.api("GET", "/api/agents")).some((a) => a.name === "solo"));
});

test("agents page: a sign says whether the key variable is set, and a broken AGENT.md header is reported on save", async () => {
  await page.goto(s.base + "/#/agents");
  await page.getByLabel("新智能体名称").fill("keyless");
  await page.getByRole("button", { name: "创建" }).click();
  await page.getByRole("heading", { name: "keyless" }).waitFor(T);
  await page.getByLabel("AGENT.md").fill("---\nname: keyless\napi_key_env: ORV_NO_SUCH_KEY_X\n---\n无密钥。\n");
  await page.getByRole("button", { name: "保存", exact: true }).click();
  const item = page.locator('[data-testid="agent-list"] li').filter({ hasText: "keyless" });
  await item.locator('[data-testid="key-sign"]').getByText("未设置 ORV_NO_SUCH_KEY_X").waitFor(T);
  await page.getByLabel("AGENT.md").fill("---\nname: [keyless\n---\n坏的信息块。\n");
  await page.getByRole("button", { name: "保存", exact: true }).click();
  await page.locator('[data-testid="toast-error"]').getByText("无法解析").waitFor(T);
  await item.locator('[data-testid="key-sign"]').getByText("AGENT.md 有误").waitFor(T);
  await s.api("DELETE", "/api/agents/keyless");
  // The agents page again, fresh, as the next test expects it.
  await page.goto(s.base + "/#/");
  await page.getByRole("heading", { name: "房间" }).waitFor(T);
  await page.goto(s.base + "/#/agents");
  await page.getByText("选择一个智能体编辑").waitFor(T);
});

test("unsaved edits: switching file or page asks first, and a refusal keeps the text", async () => {
  await page.getByLabel("新智能体名称").fill("draft");
  await page.getByRole("button", { name: "创建" }).click();
  await page.getByRole("heading", { name: "draft" }).waitFor(T);
  await page.getByLabel("AGENT.md").fill("未保存的草稿");
  answer(false);
  const asked = page.dialogs.length;
  await page.getByRole("button", { name: "SOUL.md" }).click();
  await waitUntil(() => page.dialogs.length === asked + 1, "the question on switching file");
  assert.match(lastDialog(), /未保存的修改/);
  assert.equal(await page.getByLabel("AGENT.md").inputValue(), "未保存的草稿");
  // Leaving the page through the menu is refused too, before the address
  // changes: no hash change, no history entry.
  await page.evaluate(() => {
    window.__hashChanges = 0;
    window.__historyLength = history.length;
    window.addEventListener("hashchange", () => window.__hashChanges++);
  });
  const before = page.dialogs.length;
  await page.getByRole("link", { name: "技能" }).click();
  await waitUntil(() => page.dialogs.length > before, "the question on leaving");
  assert.match(lastDialog(), /未保存的修改/);
  assert.deepEqual(await page.evaluate(() => [window.__hashChanges, history.length - window.__historyLength, location.hash]), [
    0,
    0,
    "#/agents",
  ]);
  assert.equal(await page.getByLabel("AGENT.md").inputValue(), "未保存的草稿");
  // Closing the window asks the browser's question.
  assert.equal(
    await page.evaluate(() => {
      const e = new Event("beforeunload", { cancelable: true });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    }),
    true,
  );
  answer(true);
  await page.getByRole("button", { name: "SOUL.md" }).click();
  await page.getByLabel("SOUL.md").waitFor(T);
});

test("re-uploading an installed team's ZIP names the files the user changed and asks first", async () => {
  const stage = fs.mkdtempSync(path.join(os.tmpdir(), "orvanta-rezip-"));
  fs.cpSync(path.join(ROOT, "examples/starter-team"), path.join(stage, "starter-team"), { recursive: true });
  execFileSync("zip", ["-qr", "starter-team.zip", "starter-team"], { cwd: stage });
  const file = "/api/teams/starter-team/agents/writer/files/AGENT.md";
  const original = (await s.api("GET", file)).content;
  await s.api("PUT", file, { content: original + "\n我改过的写手。\n" });
  await page.goto(s.base + "/#/teams");
  await page.getByLabel("团队 ZIP").setInputFiles(path.join(stage, "starter-team.zip"));
  answer(false);
  const asked = page.dialogs.length;
  await page.getByRole("button", { name: "上传安装" }).click();
  await waitUntil(() => page.dialogs.length > asked, "the question before overwriting");
  answer(true);
  assert.match(lastDialog(), /agents\/writer\/AGENT\.md/);
  assert.match((await s.api("GET", file)).content, /我改过的写手/);
  await s.api("PUT", file, { content: original });
  fs.rmSync(stage, { recursive: true, force: true });
});

test("creating a room with a taken name asks before its room.md is rewritten", async () => {
  await page.goto(s.base + "/");
  await page.getByLabel("房间名称").fill("e2e");
  await page.getByLabel("团队").selectOption("starter-team");
  await page.getByRole("button", { name: "创建" }).click();
  await page.waitForURL(/#\/room\/e2e$/);
  await page.locator(".room-head").getByText("主管 @lead").waitFor(T);
  await page.goto(s.base + "/");
  await page.getByLabel("房间名称").fill("e2e");
  answer(false);
  await page.getByRole("button", { name: "创建" }).click();
  answer(true);
  assert.match(lastDialog(), /e2e.*已经存在/);
  const rooms = await s.api("GET", "/api/rooms");
  assert.equal(rooms.find((r) => r.id === "e2e").team, "starter-team");
});

// What the conversation shows, item by item; tool-use runs are live progress
// marks that the store does not keep.
async function conversationSummary() {
  return page
    .locator('[data-testid="conversation"]')
    .evaluate((el) =>
      [...el.querySelectorAll("[data-testid]")]
        .filter((n) => n.dataset.testid !== "tool-use" && /^(msg-|task|artifact|schedule-run)/.test(n.dataset.testid))
        .map(
          (n) =>
            `${n.dataset.testid}${n.classList.contains("done") ? "✓" : ""}:${(n.querySelector(".content, .plain, .task-text, b") ?? n).textContent.trim().slice(0, 40)}`,
        ),
    );
}

test("a reloaded room shows what the live room showed: tasks finished, one card per document", async () => {
  await page.goto(s.base + "/#/room/e2e");
  await page.getByRole("button", { name: "Build", exact: true }).click();
  await page.waitForFunction(() => document.querySelector(".segmented button.on")?.textContent === "Build");
  await page.getByLabel("消息").fill("写一篇关于城市夜跑的短文，给刚开始跑步的人看");
  await page.getByLabel("消息").press("Enter");
  // The room list follows the room's events at once (its own poll is every 5 s).
  await page.locator('[data-testid="side-room"]', { hasText: "e2e" }).locator(".pill").waitFor({ timeout: 2000 });
  await page.locator('[data-testid="msg-master"]').getByText("本次交付").waitFor(T);
  await idle();
  await page.locator('[data-testid="side-room"]', { hasText: "e2e" }).locator(".pill").waitFor({ state: "detached", timeout: 2000 });
  await page.getByRole("tab", { name: /任务/ }).click();
  await page.locator(".tasks-view h4").getByText("任务清单").waitFor(T);
  const live = await conversationSummary();
  assert.equal(await page.locator('[data-testid="task"].done').count(), 2);
  await page.reload();
  await page.locator('[data-testid="msg-master"]').getByText("本次交付").waitFor(T);
  const reloaded = await conversationSummary();
  assert.deepEqual(reloaded, live);
  assert.equal(new Set(reloaded.filter((x) => x.startsWith("artifact"))).size, reloaded.filter((x) => x.startsWith("artifact")).length);
  await page.getByRole("tab", { name: /任务/ }).click();
  await page.locator(".tasks-view h4").getByText("任务清单").waitFor(T);
  assert.equal(await page.locator(".tasks-view .md h1").count(), 0, "the file's English heading is not shown");
});

test("the open versions tab follows a rewrite of the file and names the writer", async () => {
  await page.getByRole("tab", { name: /工作区/ }).click();
  await page.locator('[data-testid="file-list"]').getByText("大纲.md").click();
  await page.getByRole("button", { name: "版本" }).click();
  const before = await page.locator('[data-testid="versions"] li').count();
  await page.getByLabel("消息").fill("再来一遍，大纲再打磨一下");
  await page.getByLabel("消息").press("Enter");
  await page.waitForFunction((n) => document.querySelectorAll('[data-testid="versions"] li').length > n, before, T);
  await idle();
  const authors = await page.locator('[data-testid="version-author"]').allTextContents();
  assert.ok(
    authors.some((a) => a.startsWith("planner")),
    authors.join(" | "),
  );
});

test("schedules: an expression that never fires says so; presets write five-field expressions", async () => {
  await page.getByRole("tab", { name: /定时/ }).click();
  await page.getByRole("button", { name: "＋ 新建定时任务" }).click();
  await page.getByLabel("cron").fill("0 9 31 2 *");
  await page.locator('[data-testid="cron-preview"]').getByText("永远不会触发").waitFor(T);
  await page.getByLabel("预设时间").fill("07:30");
  await page.getByLabel("星期").selectOption("1");
  await page.getByRole("button", { name: "每周一 07:30" }).click();
  assert.equal(await page.getByLabel("cron").inputValue(), "30 7 * * 1");
  await page.locator('[data-testid="cron-preview"]').getByText("接下来运行").waitFor(T);
  await page.getByRole("button", { name: "每天 07:30" }).click();
  assert.equal(await page.getByLabel("cron").inputValue(), "30 7 * * *");
  await page.getByRole("button", { name: "取消" }).click();
  await page.getByRole("tab", { name: /工作区/ }).click();
});

test("code blocks: language label, highlighting, copy to the clipboard; every message has a copy button", async () => {
  await page.getByLabel("消息").fill("给我一个代码示例");
  await page.getByLabel("消息").press("Enter");
  const block = page.locator('[data-testid="msg-master"] .code-block').last();
  await block.locator(".code-lang").getByText("js").waitFor(T);
  await block.locator("code.hljs .hljs-keyword").first().waitFor(T);
  await block.getByRole("button", { name: "复制代码" }).click();
  await block.getByText("已复制").waitFor(T);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), CODE);
  await idle();
  await page.locator('[data-testid="msg-master"]').last().getByRole("button", { name: "复制全文" }).click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), CODE_REPLY);
});

test("a 200 000-character paste is collapsed; scrolled up, a button jumps to the latest", async () => {
  const paste = "很长的粘贴内容。".repeat(25000);
  await page.getByLabel("消息").fill(paste);
  await page.getByLabel("消息").press("Enter");
  const msg = page.locator('[data-testid="msg-user"]').last();
  await msg.locator('[data-testid="show-more"]').getByText("200,000").waitFor(T);
  assert.ok((await msg.locator(".plain").textContent()).length < 5000);
  await msg.locator('[data-testid="show-more"]').click();
  assert.equal((await msg.locator(".plain").textContent()).length, paste.length);
  await idle();
  const conv = page.locator('[data-testid="conversation"]');
  await conv.evaluate((el) => {
    el.scrollTop = 0;
    el.dispatchEvent(new Event("scroll"));
  });
  await page.locator('[data-testid="jump-latest"]').click();
  await page.waitForFunction(
    () => {
      const el = document.querySelector('[data-testid="conversation"]');
      return el.scrollHeight - el.scrollTop - el.clientHeight < 60;
    },
    null,
    T,
  );
  await page.locator('[data-testid="jump-latest"]').waitFor({ state: "detached", ...T });
});

test("dark mode follows the system and a chosen scheme is remembered", async () => {
  const p = await s.page();
  await p.emulateMedia({ colorScheme: "dark" });
  await p.goto(s.base + "/");
  const theme = () => p.evaluate(() => document.documentElement.dataset.theme);
  const bg = () =>
    p.evaluate(
      () => getComputedStyle(document.querySelector(".main")).backgroundColor || getComputedStyle(document.documentElement).backgroundColor,
    );
  assert.equal(await theme(), "dark");
  const darkBg = await p.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--bg").trim());
  await p.getByTestId("theme-switch").click(); // system → light
  assert.equal(await theme(), "light");
  await p.reload();
  assert.equal(await theme(), "light");
  assert.notEqual(await p.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--bg").trim()), darkBg);
  await p.getByTestId("theme-switch").click(); // light → dark
  await p.emulateMedia({ colorScheme: "light" });
  await p.reload();
  assert.equal(await theme(), "dark");
  await p.getByTestId("theme-switch").click(); // dark → system (light now)
  assert.equal(await theme(), "light");
  void bg;
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("a 390-px window: a menu, the conversation at full height, the workspace as a panel", async () => {
  const p = await s.page();
  await p.setViewportSize({ width: 390, height: 844 });
  await p.goto(s.base + "/#/room/e2e");
  await p.locator('[data-testid="msg-master"]').first().waitFor(T);
  const conv = await p.locator('[data-testid="conversation"]').boundingBox();
  assert.ok(conv.height > 844 * 0.55, "conversation height " + conv.height);
  assert.ok(conv.width >= 370, "conversation width " + conv.width);
  assert.equal(await p.locator('[data-testid="side-panel"]').isVisible(), false);
  const shot = path.join(os.tmpdir(), "orvanta-room-390.png");
  await p.screenshot({ path: shot });
  console.log("# 390 x 844 screenshot: " + shot);
  assert.ok(fs.statSync(shot).size > 1000);
  await p.getByRole("button", { name: "打开工作区" }).click();
  await p.locator('[data-testid="file-list"]').getByText("大纲.md").waitFor(T);
  const panel = await p.locator('[data-testid="side-panel"]').boundingBox();
  assert.ok(panel.width >= 380 && panel.height >= 800, JSON.stringify(panel));
  await p.getByRole("button", { name: "关闭面板" }).click();
  await p.getByTestId("menu-button").click();
  await p.getByTestId("sidebar").getByRole("link", { name: "智能体" }).click();
  await p.waitForURL(/#\/agents$/);
  // The menu slides away.
  await p.waitForFunction(() => document.querySelector('[data-testid="sidebar"]').getBoundingClientRect().right <= 0, null, T);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("a room can be deleted after a confirmation that names it", async () => {
  await s.api("POST", "/api/rooms", { name: "gone" });
  const other = await s.page();
  await other.goto(s.base + "/#/room/gone");
  await other.locator(".room-head").getByText("gone").first().waitFor(T);
  await page.goto(s.base + "/#/room/gone");
  await page.getByRole("tab", { name: /动态/ }).click();
  await page.getByTestId("delete-room").click();
  assert.match(lastDialog(), /删除房间「gone」/);
  await page.waitForURL(/#\/$/);
  await page.locator('[data-testid="toast-ok"]').getByText("房间 gone 已删除").waitFor(T);
  assert.ok(!(await s.api("GET", "/api/rooms")).some((r) => r.id === "gone"));
  assert.equal(await page.locator('[data-testid="side-room"]').getByText("gone").count(), 0);
  // Another tab on the room is disconnected and says the room is gone.
  await other.locator('[data-testid="room-gone"]').waitFor(T);
  // A message typed there is not "sent": the tab says why.
  await other.getByLabel("消息").fill("还在吗");
  await other.getByLabel("消息").press("Enter");
  await other.locator('[data-testid="toast-error"]').getByText("这个房间已不存在").waitFor(T);
  assert.equal(await other.locator('[data-testid="msg-user"]').count(), 0);
  assert.deepEqual(other.errors, []);
  await other.close();
});

test("a room without a master says so, and a message to it is not sent; the draft stays per room", async () => {
  await s.api("POST", "/api/rooms", { name: "nomaster" });
  const p = await s.page();
  await p.goto(s.base + "/#/room/nomaster");
  await p.locator('[data-testid="no-master"]').getByText("还没有主管").waitFor(T);
  await p.locator('[data-testid="conversation"]').getByText("发出的消息不会被回答").waitFor(T);
  assert.equal(await p.getByText("在下方输入需求").count(), 0);
  await p.getByLabel("消息").fill("有人吗");
  await p.getByLabel("消息").press("Enter");
  await p.locator('[data-testid="toast-error"]').getByText("还没有主管").waitFor(T);
  assert.equal(await p.locator('[data-testid="msg-user"]').count(), 0);
  // The unsent text is still there after going to another room and back.
  await p.goto(s.base + "/#/room/e2e");
  await p.locator(".room-head").getByText("主管 @lead").waitFor(T);
  assert.equal(await p.getByLabel("消息").inputValue(), "");
  await p.goto(s.base + "/#/room/nomaster");
  await p.locator('[data-testid="no-master"]').waitFor(T);
  await p.waitForFunction(() => document.querySelector("#composer")?.value === "有人吗", null, T);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("500 earlier messages: scrolling up pages them in and keeps what is shown in place", async () => {
  await s.api("POST", "/api/rooms", { name: "hist" });
  await s.api("PUT", "/api/rooms/hist/team", { team: "starter-team" });
  execFileSync("python3", [
    "-c",
    `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
with db:
    for i in range(500):
        role, agent = ("user", "用户") if i % 2 == 0 else ("master", "lead")
        db.execute("INSERT INTO messages (room_id, agent, role, content, part_type) VALUES ('hist', ?, ?, ?, 'text')",
                   (agent, role, "第 %d 条消息" % i + ("\\n\\n" + "一段较长的正文。" * 20 if i % 5 == 0 else "")))
db.close()
`,
    path.join(s.dir, "data.db"),
  ]);
  const p = await s.page();
  await p.goto(s.base + "/#/room/hist");
  await p.locator('[data-testid="conversation"]').getByText("第 499 条消息").waitFor(T);
  const conv = p.locator('[data-testid="conversation"]');
  const count = () => conv.locator('[data-testid^="msg-"]').count();
  assert.equal(await count(), 50);
  // Scrolled to the top again and again, older messages come in on top (from
  // the server or from those loaded before) and the one that was first stays
  // where it was; however far back, the page renders a bounded number.
  for (let step = 0; !(await conv.getByText("— 对话开始 —").isVisible()); step++) {
    assert.ok(step < 40, "the start of the conversation is reached");
    const first = await conv.locator('[data-testid^="msg-"]').first().textContent();
    const before = await conv.evaluate((el) => {
      el.scrollTop = 0;
      const y = el.querySelector('[data-testid^="msg-"]').getBoundingClientRect().y;
      el.dispatchEvent(new Event("scroll"));
      return y;
    });
    await p.waitForFunction(
      (first) => document.querySelector('[data-testid="conversation"] [data-testid^="msg-"]').textContent !== first,
      first,
      T,
    );
    const again = conv
      .locator('[data-testid^="msg-"]')
      .filter({ hasText: first.slice(0, 12) })
      .first();
    assert.ok(
      Math.abs((await again.boundingBox()).y - before) < 40,
      `step ${step}: moved from ${before} to ${(await again.boundingBox()).y}`,
    );
    assert.ok((await count()) <= 150, "rendered: " + (await count()));
  }
  await conv
    .getByText(/^第 0 条消息/)
    .first()
    .waitFor(T);
  assert.equal(await conv.getAttribute("data-loaded"), "500");
  // A message sent from far back brings the view to the newest, itself included.
  await p.getByLabel("消息").fill("从很早的地方发一条");
  await p.getByLabel("消息").press("Enter");
  await conv.getByText("从很早的地方发一条").waitFor(T);
  await p.waitForFunction(
    () => {
      const el = document.querySelector('[data-testid="conversation"]');
      return el.scrollHeight - el.scrollTop - el.clientHeight < 60;
    },
    null,
    T,
  );
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("the page had no script errors", () => {
  assert.deepEqual(page.errors, []);
});
