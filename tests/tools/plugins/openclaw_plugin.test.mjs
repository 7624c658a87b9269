// The OpenClaw plugin run by node against a fake OpenClaw API object and a loopback server
// that NIMBET_SERVER points at.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, beforeEach, describe, test } from "node:test";

import { installFakeClock } from "./fake_clock.mjs";
import { ALLOW, DENY, PASS, settle, startServer, until } from "./loopback_server.mjs";

const work = fs.mkdtempSync(path.join(os.tmpdir(), "nimbet-openclaw-"));
const LOG = path.join(work, "logs", "hook.log");
const clock = installFakeClock();
const server = await startServer(0);
process.env.NIMBET_SERVER = `http://127.0.0.1:${server.port}`;
process.env.NIMBET_HOOK_LOG = LOG;
const plugin = await import("../../../src/tools/plugins/openclaw/index.js");

function fakeApi() {
  const api = { registered: [], warnings: [], logger: { warn: (t) => api.warnings.push(t) } };
  api.on = (hook, fn, options) => api.registered.push({ hook, fn, options });
  return api;
}

const api = fakeApi();
plugin.default.register(api);
const hook = (name) => api.registered.find((r) => r.hook === name).fn;
const ctx = (sessionId) => ({ sessionId, workspaceDir: "/w/p" });
const logText = () => fs.readFileSync(LOG, "utf8");

after(async () => {
  await server.stop();
  fs.rmSync(work, { recursive: true, force: true });
});
beforeEach(async () => {
  await settle(20);
  server.clear();
  server.answer = (rec) => (rec.path === "/permission" ? { body: PASS } : {});
});

describe("registration", () => {
  test("fifteen hooks, the gate with the long time-out", () => {
    assert.deepEqual(
      api.registered.map((r) => r.hook),
      [
        "session_start", "before_agent_run", "model_call_started", "llm_input", "before_agent_reply",
        "before_compaction", "after_compaction", "before_reset", "before_agent_finalize", "llm_output",
        "before_tool_call", "after_tool_call", "model_call_ended", "agent_end", "session_end",
      ],
    );
    for (const r of api.registered) {
      assert.deepEqual(r.options, { priority: -100, timeoutMs: r.hook === "before_tool_call" ? 600000 : 1000 }, r.hook);
    }
    assert.match(logText(), /^2026-01-02T03:04:05\.678Z \[openclaw\] register START v0\.3\.0 pid=\d+ state_url=http:\/\/127\.0\.0\.1:\d+\/state /);
    assert.match(logText(), /Z \[openclaw\] register DONE hooks_registered=15\n/);
    // The plugin made the log's folder: the user's alone, as nimbet-hook makes it.
    assert.equal(fs.statSync(path.dirname(LOG)).mode & 0o777, 0o700);
    assert.equal(fs.statSync(LOG).mode & 0o777, 0o600);
    assert.equal(plugin.default.id, "nimbet");
    assert.equal(plugin.default.name, "Nimbet");
  });

  test("an API without on registers nothing and says so", () => {
    const bare = fakeApi();
    delete bare.on;
    plugin.register(bare);
    assert.deepEqual(bare.warnings, ["[nimbet] OpenClaw plugin API missing api.on; no hooks registered"]);
    assert.equal(bare.registered.length, 0);
    plugin.register(undefined);
    assert.match(logText(), /register ABORT api_shape_invalid api_keys=null\n/);
  });
});

describe("hooks", () => {
  test("mapped hooks post their events with the payload's members", async () => {
    await hook("before_agent_run")(
      { messages: [{ role: "user", content: [{ type: "text", text: "hello" }] }, { role: "assistant", content: "hi" }] },
      ctx("S1"),
    );
    await hook("llm_input")({ toolName: "exec", params: { command: "ls" }, toolCallId: "t1" }, { sessionKey: "K" });
    const [prompt, thinking] = server.posted("/state");
    assert.deepEqual(prompt, {
      source: "openclaw",
      plugin_version: "0.3.0",
      event: "UserPromptSubmit",
      session_id: "S1",
      tool_name: null,
      tool_input: null,
      tool_use_id: null,
      cwd: "/w/p",
      pid: process.pid,
      last_user_message: "hello",
    });
    assert.equal(thinking.event, "Thinking");
    assert.equal(thinking.session_id, "K");
    assert.deepEqual(thinking.tool_input, { command: "ls" });
    assert.equal(server.requests[0].headers["content-length"], String(Buffer.byteLength(server.requests[0].raw)));
    assert.equal(server.requests[0].headers["content-type"], "application/json");
  });

  test("the gate asks for every tool and blocks on a deny", async () => {
    server.answer = (rec) => (rec.path === "/permission" ? { body: DENY } : {});
    const result = await hook("before_tool_call")(
      { toolName: "read", params: { path: "/etc/hosts" }, toolCallId: "call_1" },
      ctx("S2"),
    );
    assert.deepEqual(result, { block: true, blockReason: "Denied by Nimbet" });
    await until(() => server.posted("/state").length === 1, "PreToolUse");
    assert.equal(server.posted("/state")[0].event, "PreToolUse");
    assert.deepEqual(server.posted("/permission")[0], {
      source: "openclaw",
      session_id: "S2",
      tool_name: "read",
      tool_input: { path: "/etc/hosts" },
      tool_use_id: "call_1",
      transcript_path: null,
      pid: process.pid,
    });
    assert.match(logText(), /\[NT_TRACE\]\[approval:hook_deny_output\] source=openclaw event=before_tool_call session=S2 tool=read id=call_1\n/);

    await hook("before_tool_call")({ toolName: "exec" }, {});
    const bare = server.posted("/permission")[1];
    assert.equal(bare.session_id, "default");
    assert.equal(bare.tool_use_id, "");
    assert.equal(bare.tool_input, null);
  });

  test("anything but a deny lets the tool run", async () => {
    for (const answer of [{ body: PASS }, { body: ALLOW }, { status: 500, body: "x" }, "close"]) {
      server.answer = (rec) => (rec.path === "/permission" ? answer : {});
      assert.equal(await hook("before_tool_call")({ toolName: "exec", toolCallId: "c" }, ctx("S3")), undefined);
    }
    await server.stop();
    try {
      assert.equal(await hook("before_tool_call")({ toolName: "exec", toolCallId: "c" }, ctx("S3")), undefined);
    } finally {
      await server.restart();
    }
    assert.match(logText(), /PERMISSION ERROR tool=exec err=.* elapsed_ms=\d+ \u2014 failing open\n/);
    assert.match(logText(), /before_tool_call PASSTHROUGH tool=exec call=c \u2192 allow/);
  });

  test("tool results", async () => {
    await hook("after_tool_call")({ toolName: "exec", error: "boom", durationMs: 12 }, ctx("S4"));
    await hook("after_tool_call")({ toolName: "exec" }, ctx("S4"));
    const [failed, ok] = server.posted("/state");
    assert.equal(failed.event, "PostToolUseFailure");
    assert.equal(failed.error_present, true);
    assert.equal(ok.event, "PostToolUse");
    assert.equal("error_present" in ok, false);
  });
});

describe("turn ends", () => {
  test("a clean model call ends the turn after 1500 ms of quiet", async () => {
    await hook("model_call_ended")({ outcome: "completed" }, ctx("D1"));
    clock.advance(1499);
    await settle();
    assert.deepEqual(server.events(), []);
    clock.advance(1);
    await until(() => server.events().length === 1, "the debounced Stop");
    assert.equal(server.posted("/state")[0].stop_reason, "model_call_ended_debounce");
    assert.equal(server.posted("/state")[0].session_id, "D1");
  });

  test("a tool call within the quiet time keeps the turn open", async () => {
    await hook("model_call_ended")({}, ctx("D2"));
    clock.advance(1000);
    await hook("before_tool_call")({ toolName: "exec" }, ctx("D2"));
    clock.advance(5000);
    await settle();
    assert.deepEqual(server.events(), ["PreToolUse"]);
  });

  test("agent_end posts one Stop with the cached text and empties the slots", async () => {
    await hook("before_agent_finalize")({ lastAssistantMessage: "  All done.  ", transcriptPath: "/t/D3.jsonl" }, ctx("D3"));
    await hook("model_call_ended")({}, ctx("D3"));
    clock.advance(500);
    await hook("agent_end")({ success: true }, ctx("D3"));
    clock.advance(5000);
    await settle();
    const posts = server.posted("/state");
    assert.deepEqual(posts.map((p) => p.event), ["Stop"]);
    assert.equal(posts[0].last_assistant_message, "All done.");
    assert.equal(posts[0].transcript_path, "/t/D3.jsonl");
    await hook("agent_end")({}, ctx("D3"));
    const again = server.posted("/state")[1];
    assert.equal("last_assistant_message" in again, false);
    assert.equal("transcript_path" in again, false);
  });

  test("an aborted model call cancels the session's approvals", async () => {
    await hook("model_call_ended")({ failureKind: "aborted" }, ctx("D4"));
    await until(() => server.posted("/permission/cancel").length === 1, "the cancel");
    assert.deepEqual(server.posted("/permission/cancel"), [{ session_id: "D4" }]);
    assert.deepEqual(server.posted("/state").map((p) => [p.event, p.stop_reason]), [["Stop", "aborted"]]);
    await hook("model_call_ended")({ failureKind: "timeout" }, ctx("D4"));
    const error = server.posted("/state")[1];
    assert.equal(error.event, "Error");
    assert.equal(error.failure_kind, "timeout");
  });

  test("session ends: a reset is quiet, an exit cancels and ends the session", async () => {
    for (const reason of ["reset", "new", "compaction"]) await hook("session_end")({ reason }, ctx("D5"));
    await settle();
    assert.equal(server.requests.length, 0);
    await hook("session_end")({ reason: "exit" }, ctx("D5"));
    await until(() => server.posted("/permission/cancel").length === 1, "the cancel");
    const end = server.posted("/state")[0];
    assert.equal(end.event, "SessionEnd");
    assert.equal(end.session_end_reason, "exit");
  });
});
