// Benchmark of long conversations, run on request (npm run bench, after the
// server and web/dist are built):
//  - the third 20 000-character reply of a page, at about 1 900 characters a second;
//  - the same reply in a 5 000-message room with ten older pages loaded;
//  - key presses in the composer with forty older pages loaded.
// Goal: 55 fps or more and no long task over 50 ms while the replies stream,
// key presses under 50 ms. Prints the figures and the machine's cores; the
// goal is asserted with ORVANTA_PERF_STRICT=1 (on a quiet machine), a floor
// otherwise.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { Stack } from "./harness.mjs";

const TARGET = 20000;
const STRICT = process.env.ORVANTA_PERF_STRICT === "1";
const GOAL = STRICT ? { fps: 55, longestMs: 50, keyMs: 50 } : { fps: 20, longestMs: 300, keyMs: 300 };
const T = { timeout: 30000 };

function longReply() {
  const parts = [];
  for (let i = 1; parts.join("").length < TARGET; i++) {
    parts.push(
      `## 第 ${i} 节\n\n` +
        "夜跑之前先热身五分钟，活动脚踝、膝盖和髋部。选择路灯明亮、车流少的路线，穿带反光条的衣服。\n\n" +
        `- 第 ${i} 周：每次 20 分钟\n- 补水：跑前半小时喝一杯水\n\n` +
        "```ts\n" +
        `export function pace(km: number, min: number): number {\n  return min / km; // 第 ${i} 节\n}\n` +
        "```\n\n" +
        "| 周次 | 距离 | 配速 |\n|---|---|---|\n" +
        `| ${i} | ${(i * 1.5).toFixed(1)} km | 7'30" |\n\n`,
    );
  }
  return parts.join("").slice(0, TARGET);
}

let s;
before(async () => {
  s = await new Stack().start([
    { last_contains: "总结核心经验", content: "SKIP" },
    { system_contains: "你是一个团队成员，总结工作经验。", content: "SKIP" },
    { model: "demo-lead", last_contains: "长文", content: longReply(), fragment_chars: 19, delay_ms: 10 },
    { content: "ok" },
  ]);
  await s.installStarterTeam();
  for (const name of ["fresh", "big"]) {
    await s.api("POST", "/api/rooms", { name });
    await s.api("PUT", `/api/rooms/${name}/team`, { team: "starter-team" });
  }
  execFileSync("python3", [
    "-c",
    `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
with db:
    for i in range(5000):
        role, agent = ("user", "用户") if i % 2 == 0 else ("master", "lead")
        body = "第 %d 条消息" % i
        if i % 3 == 1:
            body += "\\n\\n- 要点一\\n- 要点二\\n\\n" + "一段较长的正文，讲清楚下一步做什么。" * 12 + "\\n\\n\`\`\`js\\nconsole.log(%d);\\n\`\`\`" % i
        db.execute("INSERT INTO messages (room_id, agent, role, content, part_type) VALUES ('big', ?, ?, ?, 'text')", (agent, role, body))
db.close()
`,
    path.join(s.dir, "data.db"),
  ]);
});
after(async () => s && (await s.stop()));

/** The conversation's loaded items: the client's own count, or the rendered ones. */
const loaded = (page) =>
  page.evaluate(() => {
    const c = document.querySelector('[data-testid="conversation"]');
    return Number(c?.dataset.loaded ?? c?.querySelectorAll('[data-testid^="msg-"]').length ?? 0);
  });

/** Scrolls to the top until `pages` older pages of 50 are loaded. */
async function scrollBack(page, pages) {
  const want = 50 * (pages + 1);
  for (let n = await loaded(page); n < want; n = await loaded(page)) {
    const sig = await page.evaluate(() => {
      const c = document.querySelector('[data-testid="conversation"]');
      c.scrollTop = 0;
      c.dispatchEvent(new Event("scroll"));
      return c.dataset.start + "/" + c.dataset.loaded + "/" + c.querySelectorAll('[data-testid^="msg-"]').length;
    });
    await page.waitForFunction(
      (sig) => {
        const c = document.querySelector('[data-testid="conversation"]');
        return c.dataset.start + "/" + c.dataset.loaded + "/" + c.querySelectorAll('[data-testid^="msg-"]').length !== sig;
      },
      sig,
      T,
    );
  }
}

async function startRecording(page) {
  await page.evaluate(() => {
    const perf = { frames: [], long: [], stop: false };
    window.__perf = perf;
    perf.obs = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) perf.long.push({ at: e.startTime, ms: e.duration });
    });
    perf.obs.observe({ type: "longtask" });
    const tick = (t) => {
      const el = document.querySelector('[data-testid="msg-master"].streaming');
      perf.frames.push([t, el ? Number(el.dataset.chars) : -1]);
      if (!perf.stop) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

/** Sends the long request and records the frames while its reply streams. */
async function streamLong(page, label) {
  await startRecording(page);
  await page.getByLabel("消息").fill("写一篇长文");
  await page.getByLabel("消息").press("Enter");
  await page.locator('[data-testid="msg-master"].streaming').waitFor(T);
  await page.locator('[data-testid="msg-master"].streaming').waitFor({ state: "detached", timeout: 120000 });
  await page.locator('[data-testid="room-status"]').getByText("空闲").waitFor(T);
  const perf = await page.evaluate(() => {
    window.__perf.stop = true;
    window.__perf.obs.disconnect();
    return { frames: window.__perf.frames, long: window.__perf.long };
  });
  const frames = perf.frames.filter(([, n]) => n >= 0);
  const t0 = frames[0][0];
  const t1 = frames[frames.length - 1][0];
  const fps = ((frames.length - 1) * 1000) / (t1 - t0);
  // The slowest fifth of the reply.
  let worst = Infinity;
  for (let k = 0; k < 5; k++) {
    const part = frames.filter(([, n]) => n >= (TARGET * k) / 5 && n < (TARGET * (k + 1)) / 5);
    if (part.length > 1) worst = Math.min(worst, ((part.length - 1) * 1000) / (part[part.length - 1][0] - part[0][0]));
  }
  const during = perf.long.filter((l) => l.at >= t0 - 100 && l.at <= t1 + 100);
  const longest = during.reduce((m, l) => Math.max(m, l.ms), 0);
  const nodes = await page.evaluate(() => document.getElementsByTagName("*").length);
  console.log(
    `# ${label}: ${fps.toFixed(1)} fps overall, slowest fifth ${worst.toFixed(1)} fps, ${during.length} long tasks (longest ${longest.toFixed(0)} ms), ${Math.round(TARGET / ((t1 - t0) / 1000))} chars/s, ${nodes} DOM nodes`,
  );
  return { fps: worst, longest };
}

test("long conversations stay smooth", { timeout: 900000 }, async () => {
  console.log(
    `# ${os.availableParallelism()} cores, load ${os.loadavg()[0].toFixed(1)}; goal ${JSON.stringify(GOAL)}${STRICT ? "" : " (a floor; ORVANTA_PERF_STRICT=1 asserts the goal)"}`,
  );
  const results = [];
  const page = await s.page();
  await page.goto(s.base + "/#/room/fresh");
  await page.locator('[data-testid="conversation"]').waitFor(T);
  for (let i = 1; i <= 3; i++) results.push(await streamLong(page, `fresh room, long reply ${i}`));
  await page.close();

  const big = await s.page();
  await big.goto(s.base + "/#/room/big");
  await big.locator('[data-testid="conversation"]').getByText("第 4999 条消息").waitFor(T);
  await scrollBack(big, 10);
  let cdp;
  if (process.env.ORVANTA_PERF_PROFILE) {
    cdp = await big.context().newCDPSession(big);
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
    await cdp.send("Profiler.start");
  }
  results.push(await streamLong(big, "5 000-message room, ten pages back"));
  if (cdp) {
    const { profile } = await cdp.send("Profiler.stop");
    const self = new Map();
    const dt = profile.timeDeltas;
    const byId = new Map(profile.nodes.map((n) => [n.id, n]));
    profile.samples.forEach((id, i) => {
      const f = byId.get(id).callFrame;
      const k = `${f.functionName || "(anon)"} ${f.url.split("/").pop()}:${f.lineNumber}`;
      self.set(k, (self.get(k) ?? 0) + (dt[i] ?? 0) / 1000);
    });
    for (const [k, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`#   ${ms.toFixed(0)} ms ${k}`);
  }

  await scrollBack(big, 40);
  await big.evaluate(() => {
    window.__keys = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (/^key|^input$|^beforeinput$/.test(e.name)) window.__keys.push(e.duration);
    }).observe({ type: "event", durationThreshold: 16, buffered: false });
  });
  await big.getByLabel("消息").click();
  await big.getByLabel("消息").pressSequentially("四十页之后再打字，看看输入会不会卡顿", { delay: 50 });
  await big.waitForTimeout(500);
  const keys = await big.evaluate(() => window.__keys);
  const nodes = await big.evaluate(() => document.getElementsByTagName("*").length);
  const heap = await big.evaluate(() => (performance.memory ? Math.round(performance.memory.usedJSHeapSize / 1e6) : -1));
  const worstKey = keys.length ? Math.max(...keys) : 0;
  console.log(
    `# forty pages back: ${keys.length} key events over 16 ms, longest ${worstKey.toFixed(0)} ms; ${nodes} DOM nodes, ${heap} MB heap`,
  );
  assert.deepEqual(big.errors, []);

  for (const r of results.slice(2)) {
    assert.ok(r.fps >= GOAL.fps, `${r.fps.toFixed(1)} fps`);
    assert.ok(r.longest <= GOAL.longestMs, `longest task ${r.longest.toFixed(0)} ms`);
  }
  assert.ok(worstKey <= GOAL.keyMs, `key press ${worstKey.toFixed(0)} ms`);
});
