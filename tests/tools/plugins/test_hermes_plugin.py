"""The Hermes plugin run by python3 against a fake Hermes context, a fake terminal module and
a loopback server (the module's addresses and time-outs patched to it)."""
import importlib.util
import json
import os
import re
import stat
import sys
import tempfile
import threading
import types
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.dont_write_bytecode = True  # no cache files beside the plugin source

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "..", "..", "src", "tools", "plugins", "hermes", "__init__.py")

ALLOW = {"hookSpecificOutput": {"hookEventName": "PermissionRequest", "decision": {"behavior": "allow"}}}
DENY = {"hookSpecificOutput": {"hookEventName": "PermissionRequest", "decision": {"behavior": "deny"}}}
PASS = {"hookSpecificOutput": {"hookEventName": "PermissionRequest", "decision": {"behavior": "passthrough"}}}


class Server:
    """Records each request; `answer(path, body)` gives (status, body text) or "hold"."""

    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()
        self.release = threading.Event()
        self.answer = lambda path, body: (200, json.dumps(PASS) if path == "/permission" else "")
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                body = json.loads(raw)
                with outer.lock:
                    outer.requests.append({"path": self.path, "headers": dict(self.headers), "body": body})
                answer = outer.answer(self.path, body)
                if answer == "hold":
                    outer.release.wait(10)
                    return
                status, text = answer
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def posted(self, path):
        with self.lock:
            return [r["body"] for r in self.requests if r["path"] == path]

    def events(self):
        return [b["event"] for b in self.posted("/state")]

    def stop(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


class FakeCtx:
    def __init__(self):
        self.hooks = []

    def register_hook(self, name, fn):
        self.hooks.append((name, fn))


class FakeTerminal(types.ModuleType):
    def __init__(self):
        super().__init__("tools.terminal_tool")
        self.callback = None

    def set_approval_callback(self, cb):
        self.callback = cb

    def _get_approval_callback(self):
        return self.callback


class HermesPluginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="nimbet-hermes-")
        os.environ["HOME"] = cls.home
        spec = importlib.util.spec_from_file_location("nimbet_hermes_plugin", SOURCE)
        cls.plugin = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(cls.plugin)
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        p = self.plugin
        self.server.requests.clear()
        self.server.answer = lambda path, body: (200, json.dumps(PASS) if path == "/permission" else "")
        base = "http://127.0.0.1:%d" % self.server.port
        p.STATE_URL, p.PERMISSION_URL = base + "/state", base + "/permission"
        p.STATE_TIMEOUT_SECONDS, p.PERMISSION_TIMEOUT_SECONDS = 2, 2
        p._active_session = None
        p._native_prompts.clear()
        self.terminal = FakeTerminal()
        sys.modules["tools"] = types.ModuleType("tools")
        sys.modules["tools.terminal_tool"] = self.terminal

    def log(self):
        with open(self.plugin.LOG_FILE, encoding="utf-8") as f:
            return f.read()

    def test_register(self):
        ctx = FakeCtx()
        self.plugin.register(ctx)
        self.assertEqual([name for name, _ in ctx.hooks], [
            "on_session_start", "pre_llm_call", "post_llm_call", "on_session_end", "on_session_finalize",
            "on_session_reset", "pre_tool_call", "post_tool_call", "post_llm_call", "transform_llm_output",
            "subagent_stop", "pre_approval_request", "post_approval_response"])
        self.plugin.register(None)
        log = self.log()
        self.assertRegex(log, r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d register complete: Hermes hooks installed v0\.3\.1\n")
        self.assertIn(" register skipped: invalid ctx\n", log)
        self.assertEqual(self.plugin.LOG_FILE, os.path.join(self.home, ".nimbet", "hermes-hook.log"))
        # The plugin made ~/.nimbet: the user's alone, as nimbet-hook makes it.
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.home, ".nimbet")).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(self.plugin.LOG_FILE).st_mode), 0o600)

    def test_plugin_yaml_lists_the_hooks(self):
        with open(os.path.join(os.path.dirname(SOURCE), "plugin.yaml")) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[:5], ["name: nimbet", "version: 0.3.0",
                                     'description: "Forward Hermes Agent lifecycle and tool-state events to Nimbet desktop."',
                                     'author: "Nimbet"', "hooks:"])
        self.assertEqual(lines[5:], ["  - " + h for h in (
            "on_session_start", "pre_llm_call", "post_llm_call", "pre_tool_call", "post_tool_call", "on_session_end",
            "on_session_finalize", "on_session_reset", "subagent_stop", "pre_approval_request",
            "post_approval_response", "transform_llm_output")])

    def test_sessions_and_state_posts(self):
        ctx = FakeCtx()
        self.plugin.register(ctx)
        hooks = {}
        for name, fn in ctx.hooks:
            hooks.setdefault(name, fn)
        hooks["pre_llm_call"](model="m")  # no session anywhere: nothing is posted
        self.assertEqual(self.server.requests, [])
        hooks["on_session_start"](session_id="S1", extra={"tool_call_id": "x"})
        hooks["pre_llm_call"]()  # the active session stands in
        hooks["on_session_finalize"](extra={"sessionKey": "S1"})
        hooks["post_llm_call"]()  # the session has ended
        posts = self.server.posted("/state")
        self.assertEqual([p["event"] for p in posts], ["SessionStart", "UserPromptSubmit", "SessionEnd"])
        self.assertEqual(set(posts[0]), {"source", "plugin_version", "event", "session_id", "tool_name", "tool_input",
                                         "tool_use_id", "transcript_path", "cwd", "pid"})
        self.assertEqual(posts[0]["source"], "hermes")
        self.assertEqual(posts[0]["plugin_version"], "0.3.1")
        self.assertEqual(posts[0]["tool_use_id"], "x")
        self.assertEqual(posts[1]["session_id"], "S1")
        self.assertEqual(posts[0]["pid"], os.getpid())

    def test_gate_without_a_session_still_asks(self):
        self.server.answer = lambda path, body: (200, json.dumps(DENY) if path == "/permission" else "")
        result = self.plugin.pre_tool_call(tool_name="write_file", args={"path": "/x"})
        self.assertEqual(result, {"action": "block", "message": "Denied by Nimbet"})
        self.assertEqual(self.server.posted("/state"), [])
        [request] = self.server.posted("/permission")
        self.assertEqual(set(request), {"source", "plugin_version", "session_id", "tool_name", "tool_input",
                                        "tool_use_id", "transcript_path", "pid"})
        self.assertEqual(request["session_id"], "default")
        self.assertEqual(request["tool_input"], {"path": "/x"})
        self.assertIn("[NT_TRACE][approval:hook_deny_output] source=hermes event=pre_tool session=default "
                      "tool=write_file id=hermes-default-write_file-", self.log())

    def test_anything_but_a_deny_lets_the_tool_run(self):
        answers = [(200, json.dumps(ALLOW)), (200, json.dumps(PASS)), (500, json.dumps(DENY)), (200, "not json")]
        for answer in answers:
            self.server.answer = lambda path, body, a=answer: a if path == "/permission" else (200, "")
            self.assertIsNone(self.plugin.pre_tool_call(session_id="S", tool_name="terminal", tool_call_id="c"))
        self.plugin.PERMISSION_URL = "http://127.0.0.1:1/permission"
        self.assertIsNone(self.plugin.pre_tool_call(session_id="S", tool_name="terminal", tool_call_id="c"))
        self.assertIn("permission failed error=URLError", self.log())

    def test_generated_ids_differ_across_threads(self):
        self.plugin.time = types.SimpleNamespace(time=lambda: 1700000000.123, strftime=self.plugin.time.strftime,
                                                 localtime=self.plugin.time.localtime)
        try:
            threads = [threading.Thread(target=self.plugin.pre_tool_call, kwargs={"session_id": "T"}) for _ in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        finally:
            self.plugin.time = __import__("time")
        ids = [r["tool_use_id"] for r in self.server.posted("/permission")]
        self.assertEqual(len(set(ids)), 8)
        for i in ids:
            self.assertRegex(i, r"^hermes-T-tool-1700000000123-\d+$")
        # A call id given by Hermes, or carried in the input, is used as it is.
        self.plugin.pre_tool_call(session_id="T", extra={"call_id": "given"})
        self.plugin.pre_tool_call(session_id="T", tool_input={"tool_call_id": "inner"})
        self.assertEqual([r["tool_use_id"] for r in self.server.posted("/permission")[-2:]], ["given", "inner"])

    def test_native_prompt_keeps_nimbet_out(self):
        self.plugin.pre_approval_request("rm -rf build", "Dangerous command", "rm", ["rm"], "S9", "cli")
        self.assertIsNone(self.plugin.pre_tool_call(session_id="S9", command="rm -rf build"))
        self.assertEqual(self.server.posted("/permission"), [])
        self.plugin.post_approval_response("rm -rf build", "d", "rm", ["rm"], "S9", "cli", "always")
        self.plugin.post_approval_response(command="x", session_key="S9", choice="deny")
        self.plugin.post_approval_response(command="x", session_key="S9", choice="timeout")
        self.plugin.pre_tool_call(session_id="S9", command="rm -rf build")
        self.assertEqual(len(self.server.posted("/permission")), 1)
        posts = self.server.posted("/state")
        self.assertEqual([p["event"] for p in posts],
                         ["PermissionRequest", "PreToolUse", "PreToolUse", "Stop", "Error", "PreToolUse"])
        self.assertEqual(posts[0]["last_assistant_message"], "Dangerous command")
        self.assertEqual(posts[0]["tool_name"], "terminal")
        self.assertEqual(posts[2]["last_assistant_message"], "Hermes approval: always")
        self.assertTrue(posts[4]["error_present"])

    def test_allowed_terminal_command_answers_the_native_prompt_once(self):
        self.server.answer = lambda path, body: (200, json.dumps(ALLOW) if path == "/permission" else "")
        previous_calls = []

        def previous(command, description, allow_permanent=True):
            previous_calls.append(command)
            return "session"

        self.terminal.callback = previous
        self.plugin.pre_tool_call(session_id="S", tool_name="terminal", tool_input={"command": "  make test "})
        self.assertEqual(self.terminal.callback("make test", "Run tests", allow_permanent=False), "once")
        self.assertIs(self.terminal.callback, previous)
        self.plugin.pre_tool_call(session_id="S", tool_name="terminal", tool_input={"command": "make test"})
        self.assertEqual(self.terminal.callback("rm -rf /", "other"), "session")
        self.assertEqual(previous_calls, ["rm -rf /"])
        self.terminal.callback = None
        self.plugin.pre_tool_call(session_id="S", tool_name="terminal", tool_input={"command": "make"})
        self.assertEqual(self.terminal.callback("make install", "other"), "deny")
        del sys.modules["tools.terminal_tool"]
        sys.modules["tools"] = None
        self.plugin.pre_tool_call(session_id="S", tool_name="terminal", tool_input={"command": "make"})
        self.assertIn("approval bridge unavailable error=", self.log())

    def test_tool_results(self):
        cases = [
            ("plain text with an ERROR inside", True),
            ("x" * 500 + "error", False),
            ('{"error": "boom"}', True),
            ('{"exit_code": 2}', True),
            ('{"exit_code": 0, "error": ""}', False),
            ('["error"]', False),
            ({"exit_code": 1}, True),
            ({"output": "fine"}, False),
        ]
        for result, failed in cases:
            self.server.requests.clear()
            self.plugin.post_tool_call(session_id="S", tool_name="terminal", result=result)
            self.assertEqual(self.server.events(), ["PostToolUseFailure" if failed else "Thinking"], result)
        self.server.requests.clear()
        self.plugin.post_tool_call(session_id="S", result="ok", error="timed out")
        self.assertEqual(self.server.events(), ["PostToolUseFailure"])

    def test_turn_end_narration_and_subagents(self):
        self.plugin.post_llm_call(session_id="S", assistant_response="  Done.  ")
        self.plugin.transform_llm_output(session_id="S", response_text="   ")
        self.plugin.subagent_stop(session_id="S", child_status="failed")
        self.plugin.subagent_stop(session_id="S", child_status="completed")
        posts = self.server.posted("/state")
        self.assertEqual([p["event"] for p in posts], ["Stop", "Stop", "SubagentStop", "SubagentStop"])
        self.assertEqual(posts[0]["last_assistant_message"], "Done.")
        self.assertNotIn("last_assistant_message", posts[1])
        self.assertTrue(posts[2]["error_present"])
        self.assertNotIn("error_present", posts[3])

    def test_a_slow_desktop_costs_the_hook_only_its_time_out(self):
        self.plugin.STATE_TIMEOUT_SECONDS = 0.05
        self.server.release.clear()
        self.server.answer = lambda path, body: "hold"
        self.plugin.post_tool_call(session_id="slow", result="ok")
        self.server.release.set()
        self.assertRegex(self.log(), r"POST failed url=http://127\.0\.0\.1:\d+/state payload=\{\"source\": \"hermes\"")


if __name__ == "__main__":
    unittest.main()
