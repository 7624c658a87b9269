// A loopback HTTP server that records every request (method, path, headers, JSON body) and
// answers as the test says: an object {status, body}, "close" (drop the connection) or
// "hold" (keep it open until release()).
import http from "node:http";
import { realSetTimeout } from "./fake_clock.mjs";

export const ALLOW = { hookSpecificOutput: { hookEventName: "PermissionRequest", decision: { behavior: "allow" } } };
export const DENY = { hookSpecificOutput: { hookEventName: "PermissionRequest", decision: { behavior: "deny" } } };
export const PASS = { hookSpecificOutput: { hookEventName: "PermissionRequest", decision: { behavior: "passthrough" } } };

export async function startServer(port = 0) {
  const requests = [];
  const held = [];
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const raw = Buffer.concat(chunks).toString("utf8");
      let body;
      try {
        body = JSON.parse(raw);
      } catch {
        body = raw;
      }
      const rec = { method: req.method, path: req.url, headers: req.headers, body, raw };
      requests.push(rec);
      const answer = api.answer(rec);
      if (answer === "close") {
        req.socket.destroy();
        return;
      }
      if (answer === "hold") {
        held.push(res);
        return;
      }
      const text = typeof answer.body === "string" ? answer.body : JSON.stringify(answer.body ?? "");
      res.writeHead(answer.status ?? 200, { "Content-Type": "application/json" });
      res.end(answer.body === undefined ? "" : text);
    });
  });
  server.on("connection", (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  const listen = (p) =>
    new Promise((resolve, reject) => {
      server.once("error", reject);
      server.listen(p, "127.0.0.1", () => {
        server.off("error", reject);
        resolve();
      });
    });
  await listen(port);
  const api = {
    port: server.address().port,
    requests,
    // /permission answers ALLOW-like objects as bodies; everything else answers empty.
    answer: (rec) => (rec.path === "/permission" ? { body: PASS } : {}),
    posted: (path) => requests.filter((r) => r.path === path).map((r) => r.body),
    events: () => requests.filter((r) => r.path === "/state").map((r) => r.body.event),
    clear: () => requests.splice(0),
    release() {
      for (const res of held.splice(0)) res.end("");
    },
    async stop() {
      api.release();
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
    async restart() {
      await listen(api.port);
    },
  };
  return api;
}

// Waits (in real time, bounded) until pred() holds.
export async function until(pred, what = "condition", limitMs = 5000) {
  const end = performance.now() + limitMs;
  while (!pred()) {
    if (performance.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => realSetTimeout(r, 5));
  }
}

// Lets pending callbacks and I/O run (in real time) without waiting for anything in particular.
export const settle = (ms = 50) => new Promise((r) => realSetTimeout(r, ms));
