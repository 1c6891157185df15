// Takes docs/screenshot.png: the demo session in a room after one build request.
//   node e2e/screenshot.mjs   (after the server and web/dist are built)
import fs from "node:fs";
import path from "node:path";
import { fastDemoRules, ROOT, Stack } from "./harness.mjs";

const s = await new Stack().start(fastDemoRules());
try {
  await s.installStarterTeam();
  const kdir = path.join(ROOT, "examples/starter-team/knowledge");
  for (const f of fs.readdirSync(kdir)) {
    await s.api("PUT", "/api/teams/starter-team/knowledge/" + encodeURIComponent(f), {
      content: fs.readFileSync(path.join(kdir, f), "utf8"),
    });
  }
  await s.api("POST", "/api/rooms", { name: "demo", color: "#5865F2" });
  await s.api("PUT", "/api/rooms/demo/team", { team: "starter-team" });
  const page = await s.page();
  await page.goto(s.base + "/#/room/demo");
  await page.getByRole("button", { name: "Build", exact: true }).click();
  await page.waitForFunction(() => document.querySelector(".segmented button.on")?.textContent === "Build");
  await page.getByLabel("消息").fill("写一篇关于城市夜跑的短文，给刚开始跑步的人看");
  await page.getByLabel("消息").press("Enter");
  await page.locator('[data-testid="msg-master"]').getByText("本次交付").waitFor({ timeout: 30000 });
  await page.locator('[data-testid="room-status"]').getByText("空闲").waitFor({ timeout: 30000 });
  await page.locator('[data-testid="artifact"]').filter({ hasText: "正文" }).click();
  await page.locator(".doc-body h1").waitFor();
  await page.locator(".conversation").evaluate((el) => (el.scrollTop = el.scrollHeight * 0.35));
  await page.waitForTimeout(300);
  fs.mkdirSync(path.join(ROOT, "docs"), { recursive: true });
  await page.screenshot({ path: path.join(ROOT, "docs/screenshot.png") });
  console.log("wrote docs/screenshot.png");
} finally {
  await s.stop();
}
