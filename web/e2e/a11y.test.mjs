// Accessibility: axe-core over every page in both themes finds no serious
// or critical violation. Prints the results per page and theme.
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import { after, before, test } from "node:test";
import { fastDemoRules, Stack } from "./harness.mjs";

const AXE_SOURCE = fs.readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const T = { timeout: 30000 };

let s;
before(async () => {
  s = await new Stack().start(fastDemoRules());
  await s.installStarterTeam();
  await s.api("POST", "/api/rooms", { name: "a11y" });
  await s.api("PUT", "/api/rooms/a11y/team", { team: "starter-team" });
  await s.api("POST", "/api/agents", { name: "solo" });
});
after(async () => s && (await s.stop()));

/** Each page in the state a user sees it, ready when `ready` resolves. */
const PAGES = [
  ["rooms", "/#/", (p) => p.locator('[data-testid="room-card"]').first().waitFor(T)],
  [
    "room",
    "/#/room/a11y",
    async (p) => {
      await p.getByRole("button", { name: "Build", exact: true }).click();
      await p.getByLabel("消息").fill("写一篇关于城市夜跑的短文");
      await p.getByLabel("消息").press("Enter");
      await p.locator('[data-testid="artifact"]').first().waitFor(T);
      await p.locator('[data-testid="room-status"]').getByText("空闲").waitFor(T);
    },
  ],
  [
    "agents",
    "/#/agents",
    async (p) => {
      await p.locator('[data-testid="agent-list"]').getByText("solo").click();
      await p.getByLabel("AGENT.md").waitFor(T);
    },
  ],
  ["skills", "/#/skills", (p) => p.getByRole("heading", { name: "MCP 服务" }).waitFor(T)],
  ["teams", "/#/teams/starter-team", (p) => p.getByRole("heading", { name: "入门写作小组" }).waitFor(T)],
  ["user", "/#/user", (p) => p.getByRole("heading", { name: "个人简介 (PROFILE.md)" }).waitFor(T)],
];

test("no serious or critical axe-core violation on any page, light or dark", { timeout: 300000 }, async () => {
  const failures = [];
  for (const scheme of ["light", "dark"]) {
    for (const [name, url, ready] of PAGES) {
      const p = await s.page();
      await p.emulateMedia({ colorScheme: scheme });
      await p.goto(s.base + url);
      await ready(p);
      // Evaluated through the debugging protocol: the page's policy allows no inline script.
      await p.evaluate(AXE_SOURCE);
      const violations = await p.evaluate(async () => {
        const r = await window.axe.run(document, { resultTypes: ["violations"] });
        return r.violations.map((v) => ({
          id: v.id,
          impact: v.impact,
          nodes: v.nodes.length,
          target: v.nodes.slice(0, 3).map((n) => n.target.join(" ")),
          summary: v.nodes[0]?.failureSummary?.split("\n").slice(0, 2).join(" "),
        }));
      });
      const bad = violations.filter((v) => v.impact === "serious" || v.impact === "critical");
      console.log(
        `# ${name} (${scheme}): ${bad.length ? bad.map((v) => `${v.id} ×${v.nodes}`).join(", ") : "no serious or critical violation"}${
          violations.length > bad.length
            ? `; minor/moderate: ${violations
                .filter((v) => !bad.includes(v))
                .map((v) => v.id)
                .join(", ")}`
            : ""
        }`,
      );
      for (const v of bad) {
        if (process.env.ORVANTA_A11Y_DEBUG) console.log("#    ", v.id, v.target.join(" | "), v.summary);
        failures.push(`${name} (${scheme}): ${v.id} ${v.target.join(" | ")}`);
      }
      assert.deepEqual(p.errors, []);
      await p.close();
    }
  }
  assert.deepEqual(failures, []);
});

test("the actions of a message, hovered and focused, are as legible as the rest, light or dark", { timeout: 60000 }, async () => {
  const failures = [];
  for (const scheme of ["light", "dark"]) {
    const p = await s.page();
    await p.emulateMedia({ colorScheme: scheme });
    if (scheme === "light") {
      // A room of its own, one request answered and stored (the actions belong to stored messages).
      await s.api("POST", "/api/rooms", { name: "a11y-actions" });
      await s.api("PUT", "/api/rooms/a11y-actions/team", { team: "starter-team" });
      await p.goto(s.base + "/#/room/a11y-actions");
      await p.getByLabel("消息").fill("你好");
      await p.getByLabel("消息").press("Enter");
      await p.waitForFunction(
        () =>
          document.querySelector('[data-testid="msg-master"]') &&
          !document.querySelector(".streaming") &&
          document.querySelector('[data-testid="room-status"]')?.textContent.includes("空闲"),
        null,
        T,
      );
      await p.reload();
    } else {
      await p.goto(s.base + "/#/room/a11y-actions");
    }
    await p.getByTestId("msg-master").last().waitFor(T);
    await p.evaluate(AXE_SOURCE);
    // Shown on hover, and on focus (the keyboard's way to them): each state is checked.
    for (const [state, show] of [
      ["hovered", (m) => m.hover()],
      ["focused", (m) => m.getByTestId("fork-button").focus()],
    ]) {
      for (const kind of ["msg-user", "msg-master"]) {
        const m = p.getByTestId(kind).last();
        await show(m);
        await p.waitForFunction(
          (k) => {
            const a = [...document.querySelectorAll(`[data-testid="${k}"] .msg-actions`)].pop();
            return a && getComputedStyle(a).opacity === "1";
          },
          kind,
          T,
        );
        const bad = await p.evaluate(async (k) => {
          const el = [...document.querySelectorAll(`[data-testid="${k}"]`)].pop();
          const r = await window.axe.run(el, { resultTypes: ["violations"] });
          return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id} ${v.nodes[0]?.target}`);
        }, kind);
        console.log(`# ${kind} actions ${state} (${scheme}): ${bad.length ? bad.join(", ") : "no serious or critical violation"}`);
        failures.push(...bad.map((b) => `${kind} ${state} (${scheme}): ${b}`));
      }
    }
    await p.close();
  }
  assert.deepEqual(failures, []);
});

test("keyboard and phone: the composer has the focus, panels and the menu close with Esc, tabs are tabs, targets are 40 px", async () => {
  const p = await s.page();
  await p.setViewportSize({ width: 390, height: 844 });
  await p.goto(s.base + "/#/room/a11y");
  await p.waitForFunction(() => document.activeElement?.id === "composer", null, T);
  // A finished reply is announced once in a live region.
  await p.getByLabel("消息").fill("你好");
  await p.getByLabel("消息").press("Enter");
  await p
    .locator('[data-testid="announce"]')
    .getByText(/的新消息/)
    .waitFor({ state: "attached", ...T });
  await p.getByRole("button", { name: "打开工作区" }).click();
  await p.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "关闭面板", null, T);
  assert.equal(await p.getByRole("tablist", { name: "房间面板" }).getByRole("tab", { selected: true }).count(), 1);
  await p.keyboard.press("Escape");
  await p.locator('[data-testid="side-panel"]').waitFor({ state: "hidden", ...T });
  await p.getByTestId("menu-button").click();
  await p.waitForFunction(() => !!document.activeElement?.closest(".sidebar"), null, T);
  await p.keyboard.press("Escape");
  await p.waitForFunction(() => !document.querySelector(".app.menu-open"), null, T);
  const small = await p.evaluate(() =>
    [...document.querySelectorAll("button, a, select, input, textarea")]
      .filter((el) => el.offsetParent !== null && !el.classList.contains("skip-link"))
      .map((el) => [el.getAttribute("aria-label") || el.textContent.trim().slice(0, 20) || el.tagName, el.getBoundingClientRect().height])
      .filter(([, h]) => h > 0 && h < 40),
  );
  assert.deepEqual(small, []);
  assert.deepEqual(p.errors, []);
  await p.close();
});
