// The OpenCode and Kilo Code plugin run by node against a fake host and a loopback server on
// 127.0.0.1:7337 (the plugin's fixed address; ctest holds the machine-wide lock of that port).
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, beforeEach, describe, test } from "node:test";
import { pathToFileURL } from "node:url";

import { installFakeClock } from "./fake_clock.mjs";
import { ALLOW, DENY, PASS, settle, startServer, until } from "./loopback_server.mjs";

const SOURCE = new URL("../../../src/tools/plugins/opencode/nimbet-hook.mjs", import.meta.url);
const home = fs.mkdtempSync(path.join(os.tmpdir(), "nimbet-opencode-"));
process.env.HOME = home;
const clock = installFakeClock();

// The same bytes in both hosts' plugin folders; Kilo's folder may be anywhere its
// configuration folder is.
async function load(folder) {
  const dir = path.join(home, folder);
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, "nimbet-hook.mjs");
  fs.copyFileSync(SOURCE, file);
  return (await import(pathToFileURL(file).href)).NimbetPlugin;
}

function fakeClient() {
  const calls = [];
  return {
    calls,
    postSessionIdPermissionsPermissionId: async (arg) => {
      calls.push(arg);
      return { data: true };
    },
  };
}

const logText = () => fs.readFileSync(path.join(home, ".nimbet", "hook.log"), "utf8");
const prompt = (session, permID, callID) => ({
  event: {
    type: "permission.asked",
    properties: { id: permID, sessionID: session, permission: "bash", tool: { messageID: "msg_1", callID } },
  },
});

let server;
let hooks;
let client;
let kiloHooks;

before(async () => {
  server = await startServer(7337);
  client = fakeClient();
  hooks = await (await load(".config/opencode/plugins"))({ directory: "/work/proj", client });
  kiloHooks = await (await load("xdg/kilo/plugins"))({ directory: "/work/kilo", client: fakeClient() });
});
after(async () => {
  await server.stop();
  fs.rmSync(home, { recursive: true, force: true });
});
beforeEach(() => {
  server.clear();
  server.answer = (rec) => (rec.path === "/permission" ? { body: PASS } : {});
  client.calls.length = 0;
});

describe("state posts", () => {
  test("the host is told apart by its folder and the body carries only the plugin's members", async () => {
    await hooks.event({ event: { type: "session.created", properties: { info: { id: "ses_1" } } } });
    await kiloHooks.event({ event: { type: "session.created", properties: { sessionID: "ses_k" } } });
    const [oc, kilo] = server.posted("/state");
    assert.deepEqual(oc, {
      source: "opencode",
      plugin_version: "0.4.0",
      event: "SessionStart",
      cwd: "/work/proj",
      pid: process.pid,
      session_id: "ses_1",
    });
    assert.equal(kilo.source, "kilo");
    assert.equal(kilo.cwd, "/work/kilo");
    assert.equal(server.requests[0].headers["content-type"], "application/json");
    assert.equal(server.requests[0].method, "POST");
  });

  test("a session without an id is sent as null; an undefined member is left out", async () => {
    await hooks.event({ event: { type: "session.created", properties: {} } });
    await hooks["tool.execute.after"]({ tool: "read", args: { filePath: "/a" } });
    const [created, after] = server.posted("/state");
    assert.equal(created.session_id, null);
    assert.deepEqual(after, {
      source: "opencode",
      plugin_version: "0.4.0",
      event: "PostToolUse",
      cwd: "/work/proj",
      pid: process.pid,
      tool_name: "read",
      tool_input: { filePath: "/a" },
    });
    await hooks.event({ event: {} });
    await hooks.event({ event: { type: "message.updated", properties: { sessionID: "s" } } });
    await hooks.event({ event: { type: "session.status", properties: { sessionID: "s", status: { type: "busy" } } } });
    await hooks.event({ event: { type: "session.status", properties: { sessionID: "s", status: { type: "idle" } } } });
    assert.equal(server.requests.length, 2);
    await hooks.event({ event: { type: "session.status", properties: { sessionID: "s", status: { type: "retry" } } } });
    await hooks.event({ event: { type: "session.compacted", properties: { sessionID: "s" } } });
    await hooks["experimental.session.compacting"]({ sessionID: "s" });
    assert.deepEqual(server.events().slice(2), ["Error", "PreCompact", "PreCompact"]);
  });

  test("a turn: the prompt, one narration post, and the last text at the end", async () => {
    await hooks["chat.message"](
      { sessionID: "ses_n", prompt: "ignored" },
      { message: { id: "msg_user" }, parts: [{ type: "text", text: " fix the bug " }, { type: "file" }] },
    );
    const part = (id, text, extra = {}) => ({
      event: { type: "message.part.updated", properties: { part: { type: "text", sessionID: "ses_n", messageID: id, text, ...extra } } },
    });
    await hooks.event(part("msg_user", "fix the bug"));
    await hooks.event(part("msg_a", "Looking", { synthetic: true }));
    await hooks.event(part("msg_a", " Looking "));
    await hooks.event(part("msg_a", "Looking at the code"));
    await until(() => server.events().includes("ModelResponse"), "ModelResponse");
    await hooks["tool.execute.after"]({ tool: "bash", sessionID: "ses_n", args: { command: "ls" } });
    await hooks.event({ event: { type: "session.idle", properties: { sessionID: "ses_n" } } });
    await hooks.event(part("msg_b", "after the end"));
    await settle();
    const posts = server.posted("/state");
    assert.deepEqual(
      posts.map((p) => p.event),
      ["UserPromptSubmit", "ModelResponse", "PostToolUse", "Stop"],
    );
    assert.equal(posts[0].turn_id, "msg_user");
    assert.equal(posts[0].last_user_message, "fix the bug");
    assert.equal(posts[1].last_assistant_message, "Looking");
    assert.equal(posts[2].last_assistant_message, "Looking at the code");
    assert.equal(posts[3].last_assistant_message, "Looking at the code");
  });

  test("answers that are not 2xx or not JSON, and a closed connection, count as empty", async () => {
    for (const answer of [{ status: 500, body: "x" }, { body: "not json" }, "close"]) {
      server.answer = () => answer;
      await hooks.event({ event: { type: "session.created", properties: { sessionID: "e" } } });
    }
    assert.equal(server.requests.length, 3);
    assert.match(logText(), /\[opencode\] \/state DONE event=SessionStart session=e result=\{\}\n/);
    assert.match(logText(), /\[opencode\] POST \/state failed: /);
  });
});

describe("approval gate", () => {
  const before = (tool, callID, session = "ses_g", args = { command: "rm -rf x" }) =>
    hooks["tool.execute.before"]({ tool, sessionID: session, callID }, { args });

  test("only the six tools that change things are asked about", async () => {
    for (const tool of ["read", "glob", "grep", "list", "todowrite"]) await before(tool, "c-" + tool);
    assert.equal(server.posted("/permission").length, 0);
    for (const tool of ["bash", "edit", "write", "apply_patch", "webfetch", "task"]) await before(tool, "c-" + tool);
    assert.deepEqual(
      server.posted("/permission").map((b) => b.tool_name),
      ["bash", "edit", "write", "apply_patch", "webfetch", "task"],
    );
    assert.deepEqual(server.posted("/permission")[0], {
      source: "opencode",
      plugin_version: "0.4.0",
      session_id: "ses_g",
      tool_name: "bash",
      tool_input: { command: "rm -rf x" },
      tool_use_id: "c-bash",
      transcript_path: null,
      pid: process.pid,
    });
    await hooks["tool.execute.before"]({ tool: "bash" }, {});
    const last = server.posted("/permission").at(-1);
    assert.equal(last.session_id, "default");
    assert.equal(last.tool_use_id, "");
    assert.equal(last.tool_input, null);
  });

  test("a deny aborts the call", async () => {
    server.answer = (rec) => (rec.path === "/permission" ? { body: DENY } : {});
    await assert.rejects(before("bash", "call_d"), { message: "Denied by Nimbet" });
    assert.match(
      logText(),
      /Z \[NT_TRACE\]\[approval:hook_deny_output\] source=opencode event=tool.execute.before session=ses_g tool=bash id=call_d\n/,
    );
  });

  test("an allow answers the host's prompt for that call once", async () => {
    server.answer = (rec) => (rec.path === "/permission" ? { body: ALLOW } : {});
    await before("bash", "call_k");
    await hooks.event(prompt("ses_g", "per_other", "call_other"));
    assert.equal(client.calls.length, 0);
    await hooks.event(prompt("ses_g", "per_1", "call_k"));
    assert.deepEqual(client.calls, [{ path: { id: "ses_g", permissionID: "per_1" }, body: { response: "once" } }]);
    await hooks.event(prompt("ses_g", "per_2", "call_k"));
    assert.equal(client.calls.length, 1);
    // The older event name, with the call id on the properties themselves.
    await before("edit", "call_u");
    await hooks.event({ event: { type: "permission.updated", properties: { id: "per_3", sessionID: "s", callID: "call_u" } } });
    assert.equal(client.calls.length, 2);
  });

  test("a remembered allow expires after a minute", async () => {
    server.answer = (rec) => (rec.path === "/permission" ? { body: ALLOW } : {});
    await before("bash", "call_late");
    clock.advance(61_000);
    await hooks.event(prompt("ses_g", "per_late", "call_late"));
    assert.equal(client.calls.length, 0);
    assert.match(logText(), /permID=per_late callID=call_late no cached decision, letting host prompt\n/);
  });

  test("a pass-through, a failed answer or no listener lets the tool go on and remembers nothing", async () => {
    const answers = [{ body: PASS }, { status: 500, body: ALLOW }, { body: "{oops" }, "close"];
    for (const [i, answer] of answers.entries()) {
      server.answer = (rec) => (rec.path === "/permission" ? answer : {});
      await before("bash", "call_p" + i);
      await hooks.event(prompt("ses_g", "per_p" + i, "call_p" + i));
    }
    await server.stop();
    try {
      await before("bash", "call_none");
      await hooks.event(prompt("ses_g", "per_none", "call_none"));
    } finally {
      await server.restart();
    }
    assert.equal(client.calls.length, 0);
    assert.match(logText(), /\[opencode\] POST \/permission failed: /);
  });
});

test("log lines carry an ISO time and begin with the plugin's start", () => {
  const first = logText().split("\n")[0];
  assert.match(
    first,
    /^2026-01-02T03:04:05\.678Z \[opencode\] plugin loaded v0\.4\.0 cwd=\/work\/proj pid=\d+ url=file:\/\/.*\/\.config\/opencode\/plugins\/nimbet-hook\.mjs hasClient=true node=\d+/,
  );
  assert.match(logText(), /Z \[kilo\] plugin loaded v0\.4\.0 cwd=\/work\/kilo /);
  // The plugin made the folder: the user's alone, as nimbet-hook makes it.
  assert.equal(fs.statSync(path.join(home, ".nimbet")).mode & 0o777, 0o700);
  assert.equal(fs.statSync(path.join(home, ".nimbet", "hook.log")).mode & 0o777, 0o600);
});
