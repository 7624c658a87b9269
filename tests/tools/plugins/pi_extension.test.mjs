// Nimbet's Pi extension run by node against a fake `pi` and a loopback server on the
// desktop program's port, which records each request and answers as the case says.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import * as fs from "node:fs";
import * as os from "node:os";
import * as path from "node:path";

import { DENY, PASS, startServer, until as waitUntil } from "./loopback_server.mjs";
import { clock, fakeContext, fakePi, installFakes, loadExtension, timeouts } from "./pi_extension_load.mjs";

const HOME = fs.mkdtempSync(path.join(os.tmpdir(), "nimbet-pi-home-"));
process.env.HOME = HOME;
const LOG = path.join(HOME, ".nimbet", "pi-hook.log");
const BODY_KEYS = ["source", "plugin_version", "event", "session_id", "tool_name", "tool_input", "tool_use_id",
  "transcript_path", "cwd", "pid"];
const PERMISSION_KEYS = ["source", "plugin_version", "session_id", "tool_name", "tool_input", "tool_use_id",
  "transcript_path", "cwd", "pid"];

let extension;
let server;
let listening = false;
let requests = [];

const until = (what, pred) => waitUntil(pred, what);
const pause = () => new Promise((r) => setTimeout(r, 20));

const decision = (behavior) => ({ hookSpecificOutput: { hookEventName: "PermissionRequest", decision: { behavior } } });

// /permission answers `body` (an object or a text as the body, or "close" or "hold"); /state
// answers `state` ({}: empty).
function answering(body, state = {}) {
  const permission = body === "close" || body === "hold" ? body : { body };
  server.answer = (r) => (r.path === "/permission" ? permission : state);
}

async function stopListening() {
  if (listening) await server.stop();
  listening = false;
}

function logText() {
  return fs.existsSync(LOG) ? fs.readFileSync(LOG, "utf8") : "";
}

function handlers() {
  const pi = fakePi();
  extension(pi);
  return pi.handlers;
}

before(async () => {
  installFakes();
  extension = await loadExtension();
  server = await startServer(7337);
  requests = server.requests;
  listening = true;
});

after(async () => {
  await stopListening();
  fs.rmSync(HOME, { recursive: true, force: true });
});

beforeEach(async () => {
  if (!listening) await server.restart();
  listening = true;
  server.release();
  server.clear();
  timeouts.length = 0;
  answering({});
  fs.rmSync(path.join(HOME, ".nimbet"), { recursive: true, force: true });
});

test("loading needs pi.on, logs one line and registers the events", () => {
  assert.throws(() => extension(undefined), { message: "Nimbet Pi extension: missing pi.on()" });
  assert.throws(() => extension({ on: "no" }), { message: "Nimbet Pi extension: missing pi.on()" });
  clock.now = Date.UTC(2026, 0, 2, 3, 4, 5, 6);
  const events = [...handlers().keys()];
  assert.deepEqual(events, ["session_start", "before_agent_start", "agent_end", "session_before_compact",
    "session_compact", "session_shutdown", "tool_call", "tool_result"]);
  assert.equal(logText(), `2026-01-02T03:04:05.006Z extension loaded v0.1.1 pid=${process.pid}\n`);
  // The extension made ~/.nimbet: the user's alone, as nimbet-hook makes it.
  assert.equal(fs.statSync(path.dirname(LOG)).mode & 0o777, 0o700);
  assert.equal(fs.statSync(LOG).mode & 0o777, 0o600);
});

test("session events become state posts; Stop and SessionEnd wait for theirs", async () => {
  const h = handlers();
  const ctx = fakeContext({ sessionId: "  sé-1 ", cwd: " /work/é " });
  server.answer = () => "hold";
  const cases = [
    ["session_start", "SessionStart", false],
    ["before_agent_start", "UserPromptSubmit", false],
    ["session_before_compact", "PreCompact", false],
    ["session_compact", "PostCompact", false],
    ["agent_end", "Stop", true],
    ["session_shutdown", "SessionEnd", true],
  ];
  const waiting = [];
  for (const [piEvent, event, waits] of cases) {
    const result = h.get(piEvent)({ type: piEvent }, ctx);
    if (waits) {
      assert.ok(result instanceof Promise, piEvent);
      let done = false;
      result.then(() => (done = true));
      waiting.push(() => done);
    } else {
      assert.equal(result, undefined, piEvent);
    }
    await until(event + " posted", () => requests.some((r) => r.body.event === event));
  }
  await pause();
  assert.ok(waiting.every((done) => !done()), "a waiting handler returned before its post ended");
  server.release();
  await until("the waiting handlers return", () => waiting.every((done) => done()));

  assert.deepEqual(requests.map((r) => r.body.event), cases.map((c) => c[1]));
  for (const r of requests) {
    assert.equal(r.method, "POST");
    assert.equal(r.path, "/state");
    assert.equal(r.headers["content-type"], "application/json");
    assert.equal(Number(r.headers["content-length"]), Buffer.byteLength(r.raw));
    assert.notEqual(Number(r.headers["content-length"]), r.raw.length);
    assert.deepEqual(Object.keys(r.body), BODY_KEYS);
    assert.deepEqual({ ...r.body, event: "E" }, {
      source: "pi", plugin_version: "0.1.1", event: "E", session_id: "sé-1", tool_name: null, tool_input: null,
      tool_use_id: null, transcript_path: null, cwd: "/work/é", pid: process.pid,
    });
  }
  assert.deepEqual(timeouts.map((t) => t.ms), cases.map(() => 250));
  assert.match(logText(), /Z state event=SessionStart session=sé-1 tool=\n/);
});

test("tool results: a failure is awaited, a success is not", async () => {
  const h = handlers();
  const ctx = fakeContext({ sessionId: "s1" });
  const ok = h.get("tool_result")({ toolName: "read", toolCallId: "c1", input: { path: "a.txt" }, isError: false }, ctx);
  assert.equal(ok, undefined);
  await h.get("tool_result")({ toolName: "bash", toolCallId: "c2", input: ["not", "an", "object"], isError: true }, ctx);
  await until("both posted", () => requests.length === 2);
  const byEvent = Object.fromEntries(requests.map((r) => [r.body.event, r.body]));
  assert.deepEqual([byEvent.PostToolUse.tool_name, byEvent.PostToolUse.tool_use_id, byEvent.PostToolUse.tool_input],
    ["read", "c1", { path: "a.txt" }]);
  assert.deepEqual([byEvent.PostToolUseFailure.tool_name, byEvent.PostToolUseFailure.tool_input], ["bash", {}]);
  // No native input: null; no tool name: "tool".
  await h.get("tool_result")({ isError: true }, ctx);
  assert.deepEqual([requests[2].body.tool_name, requests[2].body.tool_input], ["tool", null]);
  assert.match(requests[2].body.tool_use_id, /^pi-s1-tool-\d+$/);
});

test("the session id and the transcript are found as Pi keeps them", async () => {
  const sessions = path.join(HOME, ".pi", "agent", "sessions");
  fs.mkdirSync(path.join(sessions, "--work-a--"), { recursive: true });
  fs.mkdirSync(path.join(sessions, "--work-b--"), { recursive: true });
  fs.writeFileSync(path.join(sessions, "loose_abc.jsonl"), "");
  fs.writeFileSync(path.join(sessions, "--work-a--", "2026-01-01_other.jsonl"), "");
  const transcript = path.join(sessions, "--work-b--", "2026-01-01T10-00-00_abc.jsonl");
  fs.writeFileSync(transcript, "");
  const own = path.join(HOME, "own.jsonl");
  fs.writeFileSync(own, "");
  const cases = [
    [{ sessionId: "abc" }, "abc", transcript],
    [{ sessionId: " ", sessionFile: own }, own, own],
    [{ sessionId: "zzz", sessionFile: "relative.jsonl" }, "zzz", null],
    [{ sessionId: "abc", sessionFile: path.join(HOME, "missing.jsonl") }, "abc", transcript],
    [{}, "default", null],
  ];
  const h = handlers();
  for (const [options, session, expected] of cases) {
    server.clear();
    h.get("session_start")({}, fakeContext(options));
    await until("posted", () => requests.length === 1);
    assert.deepEqual([requests[0].body.session_id, requests[0].body.transcript_path], [session, expected]);
  }
  // A getter that throws gives nothing.
  server.clear();
  const ctx = fakeContext({ sessionFile: own });
  ctx.sessionManager.getSessionId = () => {
    throw new Error("closed");
  };
  h.get("session_start")({}, ctx);
  await until("posted", () => requests.length === 1);
  assert.equal(requests[0].body.session_id, own);
  fs.rmSync(path.join(HOME, ".pi"), { recursive: true, force: true });
  fs.rmSync(own);
});

test("the permission flow", async () => {
  const h = handlers();
  const cases = [
    { what: "read needs no decision", tool: "read", input: { path: "x" }, server: decision("deny"),
      asked: false, confirm: null, result: undefined, posts: ["PreToolUse"] },
    { what: "allow", tool: "Bash", input: { command: "ls" }, server: decision("allow"),
      asked: true, confirm: null, result: undefined, posts: ["PreToolUse"] },
    { what: "deny", tool: "edit", input: { path: "a.ts" }, server: decision("deny"),
      asked: true, confirm: null, result: { block: true, reason: "Denied by Nimbet." }, posts: ["PostToolUseFailure"] },
    { what: "passthrough, confirmed", tool: "bash", input: { command: "ls" }, server: decision("passthrough"),
      asked: true, confirm: true, result: undefined, posts: ["PreToolUse"] },
    { what: "passthrough, declined", tool: "bash", input: { command: "ls" }, server: decision("passthrough"),
      asked: true, confirm: false, result: { block: true, reason: "Denied in Pi terminal confirmation." },
      posts: ["PostToolUseFailure"] },
    { what: "an unknown behavior", tool: "bash", input: { command: "ls" }, server: decision("maybe"),
      asked: true, confirm: true, result: undefined, posts: ["PreToolUse"] },
    { what: "a body that is not JSON", tool: "bash", input: { command: "ls" }, server: "<html>",
      asked: true, confirm: true, result: undefined, posts: ["PreToolUse"] },
    { what: "a closed connection", tool: "bash", input: { command: "ls" }, server: "close",
      asked: true, confirm: false, result: { block: true, reason: "Denied in Pi terminal confirmation." },
      posts: ["PostToolUseFailure"] },
  ];
  for (const c of cases) {
    server.clear();
    timeouts.length = 0;
    answering(c.server);
    const ctx = fakeContext({ sessionId: "s1", confirm: c.confirm ?? false });
    const result = await h.get("tool_call")({ toolName: c.tool, toolCallId: "call-1", input: c.input }, ctx);
    assert.deepEqual(result, c.result, c.what);
    await until(c.what + ": state posted", () => requests.some((r) => r.path === "/state"));
    const permission = requests.filter((r) => r.path === "/permission");
    assert.equal(permission.length, c.asked ? 1 : 0, c.what);
    if (c.asked) {
      assert.deepEqual(Object.keys(permission[0].body), PERMISSION_KEYS, c.what);
      assert.deepEqual(permission[0].body, { source: "pi", plugin_version: "0.1.1", session_id: "s1",
        tool_name: c.tool, tool_input: c.input, tool_use_id: "call-1", transcript_path: null, cwd: "/work/project",
        pid: process.pid }, c.what);
      assert.equal(timeouts[0].ms, 590000, c.what);
    }
    assert.deepEqual(requests.filter((r) => r.path === "/state").map((r) => r.body.event), c.posts, c.what);
    assert.deepEqual(ctx.confirms, c.confirm === null ? [] :
      [{ title: "Nimbet permission", message: `Allow Pi to run ${c.tool}?\n\n$ ls` }], c.what);
  }
  // The deny waits for its PostToolUseFailure post before Pi goes on.
  server.clear();
  answering(DENY, "hold");
  let done = false;
  const pending = h.get("tool_call")({ toolName: "write", toolCallId: "c9", input: {} }, fakeContext({ sessionId: "s1" }))
    .then((v) => ((done = true), v));
  await until("failure posted", () => requests.some((r) => r.body.event === "PostToolUseFailure"));
  await pause();
  assert.equal(done, false);
  server.release();
  assert.deepEqual(await pending, { block: true, reason: "Denied by Nimbet." });
});

test("without the desktop program and without a terminal the tool is blocked", async () => {
  await stopListening();
  const h = handlers();
  const result = await h.get("tool_call")({ toolName: "write", toolCallId: "w1", input: { path: "/x" } },
    fakeContext({ sessionId: "s2", hasUI: false }));
  assert.deepEqual(result, { block: true, reason: "Pi terminal confirmation unavailable; blocked by Nimbet." });
  const noConfirm = fakeContext({ sessionId: "s2" });
  noConfirm.ui = {};
  assert.deepEqual(await h.get("tool_call")({ toolName: "bash", input: { command: "ls" } }, noConfirm),
    { block: true, reason: "Pi terminal confirmation unavailable; blocked by Nimbet." });
  await until("state failures logged", () => (logText().match(/state failed/g) || []).length === 2);
  const log = logText();
  assert.match(log, /Z permission enter session=s2 tool=write id=w1\n/);
  assert.match(log, /Z permission post failed error=connect ECONNREFUSED 127\.0\.0\.1:7337\n/);
  assert.match(log, /Z \[NT_TRACE\]\[approval:hook_deny_output\] source=pi event=pre_tool_use session=s2 tool=write id=w1\n/);
  assert.match(log, /Z state failed event=PostToolUseFailure error=connect ECONNREFUSED 127\.0\.0\.1:7337\n/);
});

test("a quiet desktop program times out and the terminal decides", async () => {
  const h = handlers();
  server.answer = () => "hold";  // never answers
  const ctx = fakeContext({ sessionId: "s3", confirm: true });
  const pending = h.get("tool_call")({ toolName: "bash", input: { command: "make" } }, ctx);
  await until("the request is out", () => requests.length === 1 && timeouts.length === 1);
  assert.equal(timeouts[0].ms, 590000);
  timeouts[0].fire();
  assert.equal(await pending, undefined);
  assert.match(logText(), /Z permission post failed error=timeout\n/);
  assert.equal(ctx.confirms.length, 1);
  await until("PreToolUse posted", () => requests.length === 2);
  // Without a toolCallId each request makes its own id.
  const [ask, state] = requests.map((r) => r.body.tool_use_id);
  assert.match(ask, /^pi-s3-bash-\d+$/);
  assert.match(state, /^pi-s3-bash-\d+$/);
  assert.notEqual(ask, state);
  server.release();
});

test("the confirmation detail", async () => {
  const h = handlers();
  answering(PASS);
  const long = "x".repeat(1000);
  const circular = { a: 1 };
  circular.self = circular;
  const cases = [
    [{ command: long }, "$ " + "x".repeat(600)],
    [{ command: "  ", path: "src/a.ts" }, "edit: src/a.ts"],
    [{ file_path: "/a/b" }, "edit: /a/b"],
    [{ filePath: "c.txt", path: " " }, "edit: c.txt"],
    [{ edits: [{ old: "y".repeat(700) }] }, JSON.stringify({ edits: [{ old: "y".repeat(700) }] }).slice(0, 600)],
    [{ text: "😀".repeat(700) }, Array.from(JSON.stringify({ text: "😀".repeat(700) })).slice(0, 600).join("")],
    [circular, "edit"],
    [["an", "array"], "{}"],
  ];
  for (const [input, detail] of cases) {
    const ctx = fakeContext({ sessionId: "s4", confirm: true });
    await h.get("tool_call")({ toolName: "edit", toolCallId: "e", input }, ctx);
    assert.equal(ctx.confirms[0].message, "Allow Pi to run edit?\n\n" + detail);
  }
});

test("the answer is logged, and logging never fails", async () => {
  const h = handlers();
  answering({});
  await h.get("tool_call")({ toolName: "bash", toolCallId: "b", input: { command: "ls" } },
    fakeContext({ sessionId: "s5", confirm: true }));
  assert.match(logText(), /Z permission response behavior=no-decision session=s5 tool=bash\n/);
  // The log folder cannot be made: the extension goes on.
  fs.rmSync(path.join(HOME, ".nimbet"), { recursive: true, force: true });
  fs.writeFileSync(path.join(HOME, ".nimbet"), "a file");
  assert.equal(await h.get("tool_call")({ toolName: "bash", toolCallId: "b", input: { command: "ls" } },
    fakeContext({ sessionId: "s5", confirm: true })), undefined);
  fs.rmSync(path.join(HOME, ".nimbet"));
});
