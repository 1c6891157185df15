// The skills page shows the MCP servers of mcp.json: state, tools, agents.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import { ROOT, Stack } from "./harness.mjs";

let s;
let page;
const T = { timeout: 20000 };

before(async () => {
  // The fake model's port is known only after start: alice's base_url is set below.
  s = await new Stack().start([], {
    files: {
      "mcp.json": JSON.stringify({
        mcpServers: { demo: { command: "python3", args: [path.join(ROOT, "tests/e2e/mcp_server.py")] } },
      }),
    },
  });
  const agent = (name, extra) =>
    `---\nname: ${name}\nprovider: openai\nmodel: fake-${name}\nbase_url: http://127.0.0.1:${s.fakePort}/v1\n${extra}---\n你是 ${name}。\n`;
  await s.api("PUT", "/api/agents/alice/files/AGENT.md", { content: agent("alice", "mcp: [demo]\n") });
  await s.api("PUT", "/api/agents/boss/files/AGENT.md", { content: agent("boss", "") });
  await s.api("POST", "/api/rooms", { name: "lab", master: "boss", members: ["alice"] });
  page = await s.page();
});
after(async () => s && (await s.stop()));

test("a configured server that no agent used yet", async () => {
  await page.goto(s.base + "/#/skills");
  const card = page.locator('.mcp-server[data-server="demo"]');
  await card.getByText("未启动").waitFor(T);
  await card.getByText("使用的智能体：alice").waitFor(T);
  await card.getByText("工具在首次使用时列出").waitFor(T);
});

test("after a member used it: running, with its tools", async () => {
  await s.script([
    {
      system_contains: "你是 alice",
      last_role: "user",
      tool_calls: [{ id: "c1", name: "mcp_demo_echo", arguments: JSON.stringify({ text: "hi" }) }],
    },
    { content: "好的，已经完成。" },
  ]);
  await page.goto(s.base + "/#/room/lab");
  await page.getByLabel("消息").fill("@alice 请调用工具检查一下服务是否可用");
  await page.getByLabel("消息").press("Enter");
  await page.locator('[data-testid="tool-use"]').getByText("mcp_demo_echo").waitFor(T);
  await page.locator('[data-testid="room-status"]').getByText("空闲").waitFor(T);
  await page.goto(s.base + "/#/skills");
  const card = page.locator('.mcp-server[data-server="demo"]');
  await card.getByText("运行中").waitFor(T);
  // The count named is the count of tools listed (the scripted server's set grows).
  const line = await card
    .getByText(/\d+ 个工具/)
    .first()
    .textContent();
  await card.getByText("mcp_demo_echo").waitFor(T);
  assert.equal(Number(/(\d+) 个工具/.exec(line)[1]), await card.locator(".mcp-tools li").count());
  assert.deepEqual(page.errors, []);
});
