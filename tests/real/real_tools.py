#!/usr/bin/env python3
"""Runs the real agent tools against nimbet, as a user would, offline.

For each tool: a fresh home, `nimbet --headless` started there, `install_hook` on its call
line, then one turn of the real tool against the fake model API (tests/fakes), whose reply
asks for one shell command. The tool's hook events must reach /status, its permission
request must wait in the approval queue, and the deny given there must stop the command.
OpenCode and Kilo Code load Nimbet's plugin instead of running a hook program; they also
take the "ask" rule of the passthrough-rule commands, and an allow from the queue answers
their own prompt.

The tools come from npm at pinned versions into a cache folder (installed once).
Copilot CLI runs its hook lines; Pi loads Nimbet's extension, which asks the desktop itself.
Cline runs the sh scripts Nimbet writes into ~/.cline/hooks.

Usage: real_tools.py --build build [--tools claude,codex,gemini,opencode,kilo,copilot,pi,cline]
"""
import argparse
import fcntl
import json
import os
import queue
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
PACKAGES = {
    "claude": "@anthropic-ai/claude-code@2.1.349",
    "codex": "@openai/codex@0.177.3",
    "gemini": "@google/gemini-cli@0.72.0",
    "opencode": "opencode-ai@1.19.5",
    "kilo": "@kilocode/cli@7.7.7",
    "copilot": "@github/copilot@1.0.102",
    "pi": "@mariozechner/pi-coding-agent@0.73.1",
    "cline": "cline@3.0.76",
}
PLUGIN_TOOLS = ("opencode", "kilo")
# Where each tool's hook events are recorded, and how a line names one.
EVENT_LOGS = {
    "copilot": (".nimbet/hook.log", "] event=%s "),
    "pi": (".nimbet/pi-hook.log", " state event=%s "),
    # Cline names the event in its payload (hookName), whichever script ran.
    "cline": (".nimbet/hook.log", "[cline] event=%s "),
}
DEFAULT_EVENT_LOG = (".nimbet/hook.log", '"hook_event_name":"%s"')
MARKER = "nimbet-real-marker.txt"
LIMIT = 90  # seconds for one step


def log(*args):
    print("[test-real]", *args, flush=True)


def check_prerequisites():
    for program in ("node", "npm", "tmux"):
        if not shutil.which(program):
            raise SystemExit("test-real needs %s on PATH" % program)
    version = subprocess.run(["node", "--version"], capture_output=True, text=True).stdout.strip()
    if int(version.lstrip("v").split(".")[0]) < 20:
        raise SystemExit("test-real needs Node.js 20 or later (Gemini CLI), found " + version)


def install_tools(cache, names):
    """Installs the pinned packages of the named tools that the cache lacks."""
    os.makedirs(cache, exist_ok=True)
    missing = []
    for name in names:
        spec = PACKAGES[name]
        package, version = spec.rsplit("@", 1)
        manifest = os.path.join(cache, "node_modules", package, "package.json")
        if not os.path.exists(manifest) or json.load(open(manifest)).get("version") != version:
            missing.append(spec)
    if not missing:
        return
    log("installing", " ".join(missing), "into", cache)
    subprocess.run(["npm", "install", "--prefix", cache, "--no-audit", "--no-fund", *missing],
                   check=True, stdout=subprocess.DEVNULL)


class Nimbet:
    """`nimbet --headless` with its call lines and event lines."""

    def __init__(self, build, home, data, config_home=None):
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=data)
        for k in ("NT_DEBUG_LOG", "NIMBET_SERVER", "NT_SERVER_URL", "XDG_CONFIG_HOME"):
            env.pop(k, None)
        if config_home:
            env["XDG_CONFIG_HOME"] = config_home
        self.proc = subprocess.Popen([os.path.join(build, "bin", "nimbet"), "--headless"], env=env, cwd=home,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.lines = queue.Queue()
        self.events = []
        self.err = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines), daemon=True).start()
        threading.Thread(target=self._pump_err, daemon=True).start()
        self.next_id = 1
        self.wait_for(lambda: any("running (headless)" in e for e in self.err), "nimbet to start")

    def _pump(self, stream, q):
        for line in stream:
            q.put(line.rstrip("\n"))

    def _pump_err(self):
        for line in self.proc.stderr:
            self.err.append(line.rstrip("\n"))

    def wait_for(self, pred, what, limit=LIMIT):
        end = time.time() + limit
        while time.time() < end:
            if pred():
                return
            time.sleep(0.1)
        raise AssertionError("timed out waiting for " + what)

    def call(self, cmd, args=None):
        call_id = self.next_id
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": call_id, "cmd": cmd, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        end = time.time() + LIMIT
        while time.time() < end:
            try:
                line = self.lines.get(timeout=0.5)
            except queue.Empty:
                continue
            value = json.loads(line)
            if value.get("id") == call_id:
                return value
            self.events.append(value)
        raise AssertionError("no answer to " + cmd)

    def status(self):
        req = urllib.request.Request("http://127.0.0.1:7337/status")
        with urllib.request.urlopen(req, timeout=5) as r:
            return json.loads(r.read())

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class FakeModel:
    def __init__(self, work, command):
        self.log = os.path.join(work, "model-requests.jsonl")
        self.proc = subprocess.Popen([sys.executable, os.path.join(SOURCE, "tests", "fakes", "fake_model_api.py"),
                                      "--command", command, "--log", self.log],
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().split()[1])
        self.url = "http://127.0.0.1:%d" % self.port

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Tmux:
    """A terminal of our own (a private tmux server) for the tools' full-screen interfaces."""

    def __init__(self, root, argv, env, cwd):
        self.socket = os.path.join(root, "tmux.sock")
        self.out_path = os.path.join(root, "screen.txt")
        env_args = []
        for k, v in env.items():
            if k in ("HOME", "CODEX_HOME", "FAKE_API_KEY", "PATH", "TERM"):
                env_args.append("%s=%s" % (k, v))
        cmd = ["env", *env_args, *argv]
        subprocess.run(["tmux", "-S", self.socket, "new-session", "-d", "-s", "t", "-x", "160", "-y", "45", "-c", cwd,
                        " ".join(shlex.quote(a) for a in cmd)], check=True)

    def screen(self):
        r = subprocess.run(["tmux", "-S", self.socket, "capture-pane", "-p", "-t", "t"], capture_output=True, text=True)
        text = r.stdout if r.returncode == 0 else ""
        if text:
            open(self.out_path, "w").write(text)
        return text

    def keys(self, *keys):
        subprocess.run(["tmux", "-S", self.socket, "send-keys", "-t", "t", *keys], check=True)

    def wait_screen(self, needle, limit=LIMIT):
        end = time.time() + limit
        while time.time() < end:
            if needle in self.screen():
                return
            time.sleep(0.2)
        raise AssertionError("the screen never showed %r:\n%s" % (needle, self.screen()))

    def stop(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True)


class Process:
    """A tool run to completion in print mode."""

    def __init__(self, root, argv, env, cwd):
        self.out_path = os.path.join(root, "output.txt")
        with open(self.out_path, "w") as out:
            self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT)

    def ended(self):
        return self.proc.poll() is not None

    def finish(self):
        try:
            self.proc.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError("the tool did not end after the deny:\n" + open(self.out_path).read())

    def output(self):
        return open(self.out_path).read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()


def run_tool(name, tool, env, cwd, nimbet, expect_events, decision="deny", hold=0):
    """Waits for the tool's permission request in the queue, answers it with `decision`
    (after `hold` seconds), and waits for the end: the command ran exactly when it was
    allowed. An allowed command that asks again gets the same answer."""
    pending = {}

    def waiting():
        reply = nimbet.call("approval_snapshot")
        items = reply.get("ok", {}).get("items", [])
        if items:
            pending["item"] = items[0]
            return True
        if tool.ended():
            raise AssertionError(name + " ended before asking for permission:\n" + tool.output())
        return False

    nimbet.wait_for(waiting, name + "'s permission request in the queue")
    item = pending["item"]
    log(name, "permission request waiting:", json.dumps({k: item.get(k) for k in ("source", "tool_name", "tool_input")}))
    status = nimbet.status()
    sources = sorted({s.get("source") for s in status.get("sessions", [])})
    log(name, "/status: global_state", status.get("global_state"), "sessions from", sources)
    assert status.get("sessions"), "no session in /status"
    if hold:
        log(name, "leaving the request waiting for %d s" % hold)
        time.sleep(hold)
        assert not tool.ended(), name + " gave up waiting for the decision:\n" + tool.output()
    answer = nimbet.call("approval_resolve", {"id": item["id"], "decision": decision})
    assert "ok" in answer, answer
    end = time.time() + LIMIT
    while decision == "allow" and not tool.ended() and time.time() < end:
        for again in nimbet.call("approval_snapshot").get("ok", {}).get("items", []):
            log(name, "asked again:", again.get("tool_name"))
            nimbet.call("approval_resolve", {"id": again["id"], "decision": decision})
        time.sleep(0.2)
    tool.finish()
    ran = os.path.exists(os.path.join(cwd, MARKER))
    if decision == "deny":
        lines = [l.strip() for l in tool.output().splitlines() if l.strip()]
        # What the tool shows: our reason where it prints it, else its last line (Cline: its abort).
        shown = [l for l in lines if "Nimbet" in l] or lines[-1:]
        log(name, "after the deny:", " | ".join(shown)[:300])
        assert not ran, name + " ran the denied command"
    elif decision == "passthrough":
        # The tool's own rule decides: an "ask" rule, refused by a run without a terminal.
        log(name, "after the pass-through:",
            " | ".join(l.strip() for l in tool.output().splitlines() if "permission" in l)[:300])
        assert "permission requested: bash" in tool.output(), name + " did not ask by itself:\n" + tool.output()
        assert not ran, name + " ran the command without its own approval"
    else:
        assert ran, name + " did not run the allowed command:\n" + tool.output()
        os.remove(os.path.join(cwd, MARKER))
    log_name, pattern = EVENT_LOGS.get(name, DEFAULT_EVENT_LOG)
    hook_log = os.path.join(env["HOME"], log_name)
    events = set()
    if os.path.exists(hook_log):
        for line in open(hook_log, errors="replace"):
            for e in expect_events:
                if pattern % e in line:
                    events.add(e)
    missing = [e for e in expect_events if e not in events]
    assert not missing, "hook.log lacks " + ", ".join(missing)
    seen = "; hook events seen: " + ", ".join(sorted(events)) if expect_events else ""
    log(name, "%s: the command %s%s" % (decision, "ran" if ran else "did not run", seen))


def claude_case(bin_dir, home, work, model):
    env = dict(os.environ, HOME=home, ANTHROPIC_BASE_URL=model.url, ANTHROPIC_API_KEY="sk-fake",
               DISABLE_TELEMETRY="1", CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC="1", DISABLE_AUTOUPDATER="1")
    argv = [os.path.join(bin_dir, "claude"), "-p", "Create the marker file.", "--output-format", "json"]
    return argv, env, ["SessionStart", "UserPromptSubmit", "PreToolUse", "PermissionRequest", "Stop"]


def gemini_case(bin_dir, home, work, model, settings=True):
    if settings:
        path = os.path.join(home, ".gemini", "settings.json")
        os.makedirs(os.path.dirname(path))
        with open(path, "w") as f:
            json.dump({"security": {"auth": {"selectedType": "gemini-api-key"}, "folderTrust": {"enabled": False}},
                       "privacy": {"usageStatisticsEnabled": False}}, f)
    env = dict(os.environ, HOME=home, GOOGLE_GEMINI_BASE_URL=model.url, GEMINI_API_KEY="fake-key",
               GEMINI_CLI_NO_RELAUNCH="true", NO_BROWSER="1")
    argv = [os.path.join(bin_dir, "gemini"), "-p", "Create the marker file.", "--approval-mode", "yolo",
            "-m", "gemini-2.5-flash"]
    return argv, env, ["SessionStart", "BeforeAgent", "BeforeTool", "AfterAgent", "SessionEnd"]


def codex_case(bin_dir, home, work, model):
    codex_home = os.path.join(home, ".codex")
    os.makedirs(codex_home, exist_ok=True)
    with open(os.path.join(codex_home, "config.toml"), "w") as f:
        f.write('model = "fake-model"\nmodel_provider = "fake"\napproval_policy = "on-request"\n'
                'sandbox_mode = "workspace-write"\n\n'
                '[model_providers.fake]\nname = "fake"\nbase_url = "%s/v1"\nwire_api = "responses"\n'
                'env_key = "FAKE_API_KEY"\n\n[projects."%s"]\ntrust_level = "trusted"\n' % (model.url, work))
    env = dict(os.environ, HOME=home, CODEX_HOME=codex_home, FAKE_API_KEY="fake-key")
    argv = [os.path.join(bin_dir, "codex")]
    return argv, env, ["SessionStart", "UserPromptSubmit", "PreToolUse", "PermissionRequest"]


def codex_reinstall_keeps_trust(root, argv, env, work, nimbet):
    """Installing again with nothing changed must not send the user through the review again."""
    hooks = os.path.join(env["CODEX_HOME"], "hooks.json")
    before = open(hooks, "rb").read()
    reply = nimbet.call("install_hook", {"tool": "codex"})
    assert reply.get("ok") == "Installed hook for codex", reply
    assert open(hooks, "rb").read() == before, "the reinstall changed hooks.json"
    tui = Tmux(root, argv, env, work)
    try:
        tui.wait_screen("Ask Codex")
        assert "Hooks need review" not in tui.screen(), "codex asks for a review again:\n" + tui.screen()
    finally:
        tui.stop()
    log("codex: a reinstall keeps hooks.json byte for byte and Codex asks for no new review")


def gemini_read_only(root, bin_dir, home, work, nimbet):
    """A read-only command from Gemini is allowed at once by the default rules."""
    model = FakeModel(root, "ls -la")
    try:
        argv, env, _ = gemini_case(bin_dir, home, work, model, settings=False)
        started = time.time()
        tool = Process(root, argv, env, work)
        while not tool.ended():
            items = nimbet.call("approval_snapshot").get("ok", {}).get("items", [])
            assert not items, "ls -la waits in the queue: " + json.dumps(items)
            assert time.time() - started < LIMIT, "gemini did not end:\n" + tool.output()
            time.sleep(0.2)
        results = [line for line in open(model.log) if "functionResponse" in line]
        assert results and MARKER not in results[-1] and "total" in results[-1], "ls -la gave no listing"
        log("gemini: ls -la was allowed without waiting (%.1f s for the whole run)" % (time.time() - started))
    finally:
        model.stop()


def set_tool_timeout(nimbet, tool, seconds):
    configs = nimbet.call("get_tool_configs")["ok"]
    if isinstance(configs, str):
        configs = json.loads(configs)
    config = dict(configs["tools"][tool], timeout_seconds=seconds)
    reply = nimbet.call("save_tool_config", {"tool": tool, "config": config})
    assert "ok" in reply, reply


# ---- OpenCode and Kilo Code: a plugin in their own process ----------------------------------

def plugin_tool_case(name, bin_dir, home, work, model, config_home):
    """The user's own configuration: a provider for the fake model. `config_home`, when set,
    is the user's XDG_CONFIG_HOME."""
    config_dir = os.path.join(config_home or os.path.join(home, ".config"), name)
    os.makedirs(config_dir)
    with open(os.path.join(config_dir, "opencode.json"), "w") as f:
        json.dump({"provider": {"fake": {"npm": "@ai-sdk/openai-compatible", "name": "Fake",
                                         "options": {"baseURL": model.url + "/v1", "apiKey": "fake"},
                                         "models": {"fake-model": {"name": "Fake Model", "tool_call": True}}}},
                   "model": "fake/fake-model", "small_model": "fake/fake-model", "autoupdate": False,
                   "share": "disabled"}, f)
    # PWD: the project folder of `run` is taken from it.
    env = dict(os.environ, HOME=home, PWD=work)
    env.pop("XDG_CONFIG_HOME", None)
    if config_home:
        env["XDG_CONFIG_HOME"] = config_home
    prefix = "KILO" if name == "kilo" else "OPENCODE"
    for k in ("DISABLE_AUTOUPDATE", "DISABLE_MODELS_FETCH", "DISABLE_DEFAULT_PLUGINS", "DISABLE_LSP_DOWNLOAD"):
        env[prefix + "_" + k] = "1"
    return [os.path.join(bin_dir, name), "run", "Create the marker file."], env, config_dir


def plugin_posts(home, source):
    """The plugin's /state posts by event, from the log it shares with the hook program."""
    counts = {}
    path = os.path.join(home, ".nimbet", "hook.log")
    if os.path.exists(path):
        for line in open(path, errors="replace"):
            tag = "[%s] /state POST event=" % source
            if tag in line:
                event = line.split(tag, 1)[1].split()[0]
                counts[event] = counts.get(event, 0) + 1
            if "[%s] tool.execute.before tool=bash session=" % source in line:
                counts["gate"] = counts.get("gate", 0) + 1
    return counts


def plugin_tool_runs(name, root, argv, env, work, nimbet, config_dir):
    plugin = os.path.join(config_dir, "plugins", "nimbet-hook.mjs")
    config = json.load(open(os.path.join(config_dir, "opencode.json")))
    assert config["plugin"] == ["file://" + plugin], config
    assert config["provider"]["fake"]["options"]["apiKey"] == "fake", "the user's provider is gone"
    rule = nimbet.call("ensure_%s_passthrough_rule" % name, {"tool": "bash"})
    # OpenCode's install writes the "ask" rules itself; Kilo Code's does not.
    assert rule.get("ok") == ("already" if name == "opencode" else "wrote"), rule
    log(name, "ensure_%s_passthrough_rule bash:" % name, rule["ok"])
    hook_log = os.path.join(env["HOME"], ".nimbet", "hook.log")
    for decision in ("deny", "allow", "passthrough"):
        if os.path.exists(hook_log):
            os.remove(hook_log)
        run_tool(name, Process(root, argv, env, work), env, work, nimbet, [], decision=decision)
        posts = plugin_posts(env["HOME"], name)
        # Found in its folder and listed in opencode.json, the plugin still reports each event once.
        for event in ("SessionStart", "UserPromptSubmit", "gate"):
            assert posts.get(event) == 1, "%s posted %s %s times: %s" % (name, event, posts.get(event), posts)
        log(name, "%s: plugin posts %s" % (decision, json.dumps(posts, sort_keys=True)))


# ---- Copilot CLI and Pi ----------------------------------------------------------------------

def copilot_case(bin_dir, home, work, model):
    # Offline with a model provider of one's own (BYOK): Anthropic's API on the fake.
    env = dict(os.environ, HOME=home, COPILOT_OFFLINE="true", COPILOT_PROVIDER_BASE_URL=model.url,
               COPILOT_PROVIDER_TYPE="anthropic", COPILOT_PROVIDER_API_KEY="fake-key",
               COPILOT_MODEL="claude-sonnet-4.5", COPILOT_AUTO_UPDATE="false")
    argv = [os.path.join(bin_dir, "copilot"), "-p", "Create the marker file.", "--allow-all-tools"]
    return argv, env, ["sessionStart", "userPromptSubmitted", "preToolUse", "agentStop", "sessionEnd"]


def pi_case(bin_dir, home, work, model):
    models = os.path.join(home, ".pi", "agent", "models.json")
    os.makedirs(os.path.dirname(models))
    with open(models, "w") as f:
        json.dump({"providers": {"fake": {"baseUrl": model.url, "api": "anthropic-messages", "apiKey": "fake-key",
                                          "models": [{"id": "fake-model"}]}}}, f)
    env = dict(os.environ, HOME=home)
    argv = [os.path.join(bin_dir, "pi"), "-p", "Create the marker file.", "--provider", "fake", "--model", "fake-model"]
    return argv, env, ["SessionStart", "UserPromptSubmit", "Stop", "SessionEnd"]


def cline_case(bin_dir, home, work, model):
    # The user's own provider, set as Cline's own command sets it: its OpenAI-compatible one.
    env = dict(os.environ, HOME=home)
    for k in ("CLINE_DIR", "CLINE_DATA_DIR"):
        env.pop(k, None)
    cline = os.path.join(bin_dir, "cline")
    subprocess.run([cline, "auth", "--provider", "openai", "--apikey", "fake-key", "--modelid", "fake-model",
                    "--baseurl", model.url + "/v1"], env=env, cwd=work, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL)
    # With a prompt Cline runs the task to its end without asking: the hooks alone can stop it.
    argv = [cline, "Create the marker file."]
    return argv, env, ["agent_start", "prompt_submit", "tool_call"]


CASES = {"claude": claude_case, "codex": codex_case, "gemini": gemini_case, "copilot": copilot_case, "pi": pi_case,
         "cline": cline_case}
# Each also runs once with the command allowed: print mode refuses it by itself (Claude Code),
# or the allow must be seen to count too.
ALSO_ALLOW = ("claude", "copilot", "pi", "cline")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--tools", default=",".join(list(CASES) + list(PLUGIN_TOOLS)))
    parser.add_argument("--keep", action="store_true", help="keep the temporary folders")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    cache = os.path.join(build, "real-tools")
    check_prerequisites()
    install_tools(cache, args.tools.split(","))
    bin_dir = os.path.join(cache, "node_modules", ".bin")

    lock = open("/tmp/nimbet-port-7337.lock", "a+")
    fcntl.flock(lock, fcntl.LOCK_EX)
    results = {}
    for name in args.tools.split(","):
        # Not under /tmp: Codex will not put its helper programs there.
        runs = os.path.join(cache, "runs")
        os.makedirs(runs, exist_ok=True)
        root = tempfile.mkdtemp(prefix=name + "-", dir=runs)
        home, data, work = (os.path.join(root, d) for d in ("home", "data", "work"))
        for d in (home, data, work):
            os.makedirs(d)
        nimbet = model = tool = None
        try:
            model = FakeModel(root, "touch " + MARKER)
            # The user's own settings first: the install keeps them.
            config_home = None
            if name in PLUGIN_TOOLS:
                # Kilo Code with a configuration folder of the user's own choosing.
                config_home = os.path.join(root, "config") if name == "kilo" else None
                argv, env, config_dir = plugin_tool_case(name, bin_dir, home, work, model, config_home)
            else:
                argv, env, expected = CASES[name](bin_dir, home, work, model)
            nimbet = Nimbet(build, home, data, config_home)
            reply = nimbet.call("install_hook", {"tool": name})
            log(name, "install_hook:", json.dumps(reply))
            assert reply.get("ok") == "Installed hook for " + name, reply
            if name in PLUGIN_TOOLS:
                plugin_tool_runs(name, root, argv, env, work, nimbet, config_dir)
                results[name] = "passed"
                continue
            if name == "gemini":
                # Longer than Gemini's own 60 s limit for a hook without a time-out of its own.
                set_tool_timeout(nimbet, "gemini", 120)
                tool = Process(root, argv, env, work)
                run_tool(name, tool, env, work, nimbet, expected, hold=65)
                tool = None
                gemini_read_only(root, bin_dir, home, work, nimbet)
                results[name] = "passed"
                continue
            if name == "codex":
                tool = CodexTui(root, argv, env, work, hook_count=8)
            else:
                tool = Process(root, argv, env, work)
            run_tool(name, tool, env, work, nimbet, expected)
            if name in ALSO_ALLOW:
                tool = Process(root, argv, env, work)
                run_tool(name, tool, env, work, nimbet, expected, decision="allow")
            if name == "codex":
                tool.stop()
                tool = None
                codex_reinstall_keeps_trust(root, argv, env, work, nimbet)
            results[name] = "passed"
        except Exception as e:  # report every tool
            results[name] = "FAILED: " + str(e)
            if nimbet:
                log(name, "nimbet stderr tail:\n" + "\n".join(nimbet.err[-8:]))
        finally:
            if tool:
                tool.stop()
            if model:
                model.stop()
            if nimbet:
                nimbet.stop()
            if not args.keep:
                shutil.rmtree(root, ignore_errors=True)
            else:
                log(name, "kept", root)
    for name, result in results.items():
        log(name + ":", result)
    passed = sum(r == "passed" for r in results.values())
    print("%d passed, %d failed" % (passed, len(results) - passed))
    return 0 if passed == len(results) else 1


class CodexTui(Tmux):
    """Codex as a user runs it: its full-screen interface in a terminal. It runs the hooks of
    hooks.json only once they are trusted, which the user does once: "Review hooks", then t."""

    def __init__(self, root, argv, env, cwd, hook_count):
        super().__init__(root, argv, env, cwd)
        config = os.path.join(env["CODEX_HOME"], "config.toml")
        self.wait_screen("Hooks need review")
        self.wait_screen("Review hooks")
        self.keys("Enter")
        self.wait_screen("t trust all")
        self.keys("t")
        end = time.time() + LIMIT
        while open(config).read().count("trusted_hash") < hook_count:
            if time.time() > end:
                raise AssertionError("codex did not record the trust:\n" + self.screen())
            time.sleep(0.2)
        log("codex: %d hooks trusted through Review hooks and t" % hook_count)
        self.keys("Escape")
        self.wait_screen("Ask Codex")
        self.keys("-l", "Create the marker file.")
        time.sleep(0.5)
        self.keys("Enter")

    def ended(self):
        return False

    def finish(self):
        self.wait_screen("Worked for")

    def output(self):
        return self.screen()


if __name__ == "__main__":
    sys.exit(main())
