import fs from "node:fs";
import { Stack } from "./harness.mjs";
const TARGET = 20000;
function longReply() {
  const parts = [];
  for (let i = 1; parts.join("").length < TARGET; i++) {
    parts.push(
      `## 第 ${i} 节：夜跑的准备\n\n` +
        "夜跑之前先热身五分钟，活动脚踝、膝盖和髋部。选择路灯明亮、车流少的路线，穿带反光条的衣服，" +
        "告诉家人你的路线和预计回来的时间。刚开始不必追求速度，能边跑边说话的配速最合适。\n\n" +
        `- 第 ${i} 周：每次 20 分钟，跑走结合\n- 补水：跑前半小时喝一杯水\n- 记录：心率、距离和感受\n\n` +
        "```ts\n" +
        `export function pace(distanceKm: number, minutes: number): string {\n  const p = minutes / distanceKm; // 第 ${i} 节\n  const m = Math.floor(p);\n  const s = Math.round((p - m) * 60);\n  return \`\${m}'\${String(s).padStart(2, "0")}"\`;\n}\n` +
        "```\n\n" +
        "| 周次 | 距离 | 配速 | 备注 |\n|---|---|---|---|\n" +
        `| ${i} | ${(i * 1.5).toFixed(1)} km | 7'30" | 跑走结合 |\n| ${i + 1} | ${(i * 1.5 + 1).toFixed(1)} km | 7'10" | 保持呼吸 |\n\n` +
        "```python\n" +
        `def weekly_plan(week: int) -> list[str]:\n    """第 ${i} 节的计划"""\n    return [f"第{week}周 第{d}天" for d in range(1, 4)]\n` +
        "```\n\n",
    );
  }
  return parts.join("").slice(0, TARGET);
}
const s = await new Stack().start([
  { last_contains: "总结核心经验", content: "SKIP" },
  { system_contains: "你是一个团队成员，总结工作经验。", content: "SKIP" },
  { model: "demo-lead", content: longReply(), fragment_chars: 20, delay_ms: 10 },
]);
try {
  await s.installStarterTeam();
  await s.api("POST", "/api/rooms", { name: "perf" });
  await s.api("PUT", "/api/rooms/perf/team", { team: "starter-team" });
  const page = await s.page();
  await page.goto(s.base + "/#/room/perf");
  await page.locator(".conversation").waitFor();
  for (let run = 0; run < 2; run++) {
    const cdp = await page.context().newCDPSession(page);
    const events = [];
    cdp.on("Tracing.dataCollected", (d) => events.push(...d.value));
    const done = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
    await cdp.send("Tracing.start", { categories: "devtools.timeline,disabled-by-default-devtools.timeline,v8", transferMode: "ReportEvents" });
    await page.getByLabel("消息").fill("写指南");
    await page.getByLabel("消息").press("Enter");
    await page.locator('[data-testid="msg-master"].streaming').waitFor({ timeout: 20000 });
    await page.locator('[data-testid="msg-master"].streaming').waitFor({ state: "detached", timeout: 90000 });
    await cdp.send("Tracing.end");
    await done;
    const main = events.filter((e) => e.ph === "X" && e.dur);
    const t0 = Math.min(...main.map((e) => e.ts)), t1 = Math.max(...main.map((e) => e.ts));
    for (const [name, lo, hi] of [["first third", 0, 1 / 3], ["last third", 2 / 3, 1]]) {
      const sums = {};
      for (const e of main) {
        const f = (e.ts - t0) / (t1 - t0);
        if (f < lo || f >= hi) continue;
        if (!["Layout", "Paint", "UpdateLayoutTree", "FunctionCall", "PrePaint", "Layerize", "RasterTask", "MajorGC", "MinorGC", "V8.GC_SCAVENGER", "ParseHTML", "HitTest", "EventDispatch", "TimerFire", "FireAnimationFrame", "ProfileCall", "UpdateLayer", "CompositeLayers", "Commit", "ScheduleStyleRecalculation", "RecalculateStyles", "v8.callFunction", "V8.GCScavenger", "V8.GCFinalizeMC", "V8.GC_MC_BACKGROUND_MARKING", "PaintImage", "ScrollLayer"].includes(e.name)) continue;
        sums[e.name] = (sums[e.name] ?? 0) + e.dur / 1000;
      }
      console.log(run, name, Object.entries(sums).sort((a, b) => b[1] - a[1]).map(([k, v]) => `${k}=${v.toFixed(0)}ms`).join(" "));
    }
  }
} finally { await s.stop(); }
