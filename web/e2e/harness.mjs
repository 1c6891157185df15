// Starts the built server and the scripted fake model in a scratch directory
// and opens headless Chromium (Debian's chromium, or ORVANTA_CHROMIUM).
import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import net from "node:net";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, "../..");
const BIN = process.env.ORVANTA_BIN || path.join(ROOT, "build", "orvanta");

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
    s.on("error", reject);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(fn, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch {
      /* not yet */
    }
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(50);
  }
}

export function chromiumPath() {
  if (process.env.ORVANTA_CHROMIUM) return process.env.ORVANTA_CHROMIUM;
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`])
        .toString()
        .trim();
    } catch {
      /* next */
    }
  }
  throw new Error("chromium not found: install Debian's chromium or set ORVANTA_CHROMIUM");
}

/** The demo script with shorter pauses, so the browser tests stay quick. */
export function fastDemoRules() {
  const rules = JSON.parse(fs.readFileSync(path.join(ROOT, "examples/demo/script.json"), "utf8"));
  return rules.map((r) => ({ ...r, delay_ms: r.delay_ms ? Math.min(r.delay_ms, 4) : undefined }));
}

export class Stack {
  /**
   * `files`: relative path → text, written into the server's directory before it starts.
   * `signedIn`: the browser holds the access token's cookie from the start (as after a visit
   * of the address with ?token=); false leaves it without, for the tests of that flow.
   */
  async start(rules, { files = {}, signedIn = true } = {}) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvanta-web-e2e-"));
    for (const [rel, text] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(this.dir, rel)), { recursive: true });
      fs.writeFileSync(path.join(this.dir, rel), text);
    }
    fs.mkdirSync(path.join(this.dir, "web"));
    fs.symlinkSync(path.join(ROOT, "web", "dist"), path.join(this.dir, "web", "dist"));
    fs.writeFileSync(path.join(this.dir, "rules.json"), JSON.stringify(rules));
    const portFile = path.join(this.dir, "fake.port");
    this.fake = spawn(
      "python3",
      [
        path.join(ROOT, "tools/fake_llm/fake_llm.py"),
        "--port",
        "0",
        "--script",
        path.join(this.dir, "rules.json"),
        "--port-file",
        portFile,
        "--requests-file",
        path.join(this.dir, "req.json"),
      ],
      { stdio: "ignore" },
    );
    this.fakePort = Number(await waitFor(() => fs.existsSync(portFile) && fs.readFileSync(portFile, "utf8").trim(), 10000, "fake model"));
    this.port = await freePort();
    this.token = crypto.randomBytes(16).toString("hex");
    const env = { ...process.env, ADDR: "127.0.0.1:" + this.port, ORVANTA_TOKEN: this.token };
    for (const k of ["AGENTS_DIR", "SKILLS_DIR", "ROOMS_DIR", "USERS_DIR", "TEAMS_DIR", "DB_PATH", "ORVANTA_AUTH"]) delete env[k];
    this.log = fs.openSync(path.join(this.dir, "server.log"), "w");
    this.env = env;
    this.server = spawn(BIN, [], { cwd: this.dir, env, stdio: ["ignore", this.log, this.log] });
    this.base = "http://127.0.0.1:" + this.port;
    await waitFor(async () => (await this.fetch("/api/rooms")).ok, 15000, "server");
    // A fresh profile directory per run.
    this.browser = await chromium.launchPersistentContext(path.join(this.dir, "chromium-profile"), {
      executablePath: chromiumPath(),
      headless: true,
      viewport: { width: 1440, height: 900 },
      permissions: ["clipboard-read", "clipboard-write"],
      args: [
        "--headless",
        "--disable-gpu",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-sandbox",
      ],
    });
    if (signedIn) {
      await this.browser.addCookies([
        { name: this.cookieName(), value: this.token, url: this.base + "/", httpOnly: true, sameSite: "Strict" },
      ]);
    }
    return this;
  }

  /** The name of the cookie that carries the access token. */
  cookieName() {
    return "orvanta_token_" + this.port;
  }

  /** fetch() of a path of the server, with the access token. */
  fetch(p, init = {}) {
    return fetch(this.base + p, { ...init, headers: { ...init.headers, Authorization: "Bearer " + this.token } });
  }

  async page() {
    const page = await this.browser.newPage();
    page.errors = [];
    page.dialogs = [];
    // Dialogs are answered "OK" unless a test sets page.dialogAnswer = false.
    page.dialogAnswer = true;
    page.on("pageerror", (e) => page.errors.push(String(e)));
    page.on("dialog", (d) => {
      page.dialogs.push(d.message());
      void (page.dialogAnswer || d.type() === "alert" ? d.accept() : d.dismiss());
    });
    return page;
  }

  async api(method, p, body) {
    const res = await this.fetch(p, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${p}: ${res.status} ${text}`);
    return text ? JSON.parse(text) : undefined;
  }

  /** Installs the starter team through the ZIP upload, its agents on the fake model. */
  async installStarterTeam() {
    const stage = fs.mkdtempSync(path.join(os.tmpdir(), "orvanta-team-"));
    fs.cpSync(path.join(ROOT, "examples/starter-team"), path.join(stage, "starter-team"), { recursive: true });
    const agents = path.join(stage, "starter-team/agents");
    for (const name of fs.readdirSync(agents)) {
      const md = path.join(agents, name, "AGENT.md");
      if (!fs.existsSync(md)) continue;
      const text = fs
        .readFileSync(md, "utf8")
        .replace(/^provider: .*$/m, "provider: openai")
        .replace(/^model: .*$/m, `model: demo-${name}\nbase_url: http://127.0.0.1:${this.fakePort}/v1`);
      fs.writeFileSync(md, text);
    }
    execFileSync("zip", ["-qr", "starter-team.zip", "starter-team"], { cwd: stage });
    const form = new FormData();
    form.append("file", new Blob([fs.readFileSync(path.join(stage, "starter-team.zip"))]), "starter-team.zip");
    const res = await this.fetch("/api/hub/install-zip", { method: "POST", body: form });
    fs.rmSync(stage, { recursive: true, force: true });
    if (!res.ok) throw new Error("install-zip: " + (await res.text()));
    return res.json();
  }

  /** Kills the server (as a crash would); `start` brings it back on the same port and data. */
  async killServer() {
    const gone = new Promise((r) => this.server.once("exit", r));
    this.server.kill("SIGKILL");
    await gone;
  }

  async restartServer() {
    this.server = spawn(BIN, [], { cwd: this.dir, env: this.env, stdio: ["ignore", this.log, this.log] });
    await waitFor(async () => (await this.fetch("/api/rooms")).ok, 15000, "server");
  }

  async script(rules) {
    await fetch(`http://127.0.0.1:${this.fakePort}/_script`, { method: "POST", body: JSON.stringify(rules) });
  }

  async stop() {
    await this.browser?.close().catch(() => {});
    this.server?.kill("SIGKILL");
    this.fake?.kill("SIGKILL");
    if (this.log !== undefined) fs.closeSync(this.log);
    if (!process.env.ORVANTA_KEEP) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
