#!/usr/bin/env node
// A chat-completions stand-in over HTTP/2 with TLS (Node's http2 module and a
// self-signed certificate made with openssl at start), for measuring how many
// connections parallel model calls open. Node's standard library only.
//
//   node tools/fake_llm/h2_fake.mjs --dir DIR [--fragments N] [--gap-ms MS]
//
// Writes DIR/cert.pem (the certificate to trust) and DIR/port (the port on
// 127.0.0.1, written last). Answers:
//   POST …/chat/completions  a stream: the first request of a model whose
//       name starts with "lead" gets `@w1 job` … `@wM job` lines (M from the
//       model name "lead-M"), later ones "done"; other models N fragments
//       "ok " with MS ms between them
//   GET /_stats  {"sessions": connections so far, "requests": completions}
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http2 from "node:http2";
import path from "node:path";

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : dflt;
};
const dir = opt("--dir");
if (!dir) {
  console.error("usage: h2_fake.mjs --dir DIR [--fragments N] [--gap-ms MS]");
  process.exit(2);
}
const fragments = Number(opt("--fragments", "20"));
const gapMs = Number(opt("--gap-ms", "20"));

const key = path.join(dir, "key.pem");
const cert = path.join(dir, "cert.pem");
execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
  "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"], { stdio: "ignore" });

let sessions = 0;
let requests = 0;
const leadCalls = new Map();
const server = http2.createSecureServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert), allowHTTP1: true });
server.on("session", () => sessions++);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const chunk = (model, delta, finish = null) =>
  "data: " + JSON.stringify({ id: "x", object: "chat.completion.chunk", model, choices: [{ index: 0, delta, finish_reason: finish }] }) + "\n\n";

server.on("request", (req, res) => {
  if (req.method === "GET" && req.url === "/_stats") {
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify({ sessions, requests }));
    return;
  }
  let body = "";
  req.on("data", (d) => (body += d));
  req.on("end", async () => {
    if (!req.url.endsWith("/chat/completions")) {
      res.writeHead(404);
      res.end();
      return;
    }
    requests++;
    const model = JSON.parse(body).model ?? "";
    res.writeHead(200, { "content-type": "text/event-stream" });
    let parts;
    if (model.startsWith("lead")) {
      const n = leadCalls.get(model) ?? 0;
      leadCalls.set(model, n + 1);
      const m = Number(model.split("-")[1] ?? "1");
      parts = n === 0 ? [Array.from({ length: m }, (_, i) => `@w${i + 1} job w${i + 1}`).join("\n")] : ["done"];
    } else {
      parts = Array.from({ length: fragments }, () => "ok ");
    }
    for (const p of parts) {
      res.write(chunk(model, { content: p }));
      if (!model.startsWith("lead")) await sleep(gapMs);
    }
    res.write(chunk(model, {}, "stop"));
    res.write("data: " + JSON.stringify({ choices: [], usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 } }) + "\n\n");
    res.end("data: [DONE]\n\n");
  });
});

server.listen(0, "127.0.0.1", () => {
  const tmp = path.join(dir, "port.tmp");
  fs.writeFileSync(tmp, String(server.address().port));
  fs.renameSync(tmp, path.join(dir, "port"));
});
