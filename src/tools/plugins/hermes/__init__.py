"""Nimbet plugin for Hermes Agent (written by the Nimbet desktop program; it is rewritten
when Nimbet starts, so changes made here do not last).

Forwards Hermes' session, model, tool, sub-agent and native-approval hooks to Nimbet's local
server, asks it before every tool call (a deny blocks the call) and, when Nimbet allows a
terminal command, answers Hermes' own prompt for that same command once.
Python standard library only.
"""
import json
import os
import threading
import time
import urllib.error
import urllib.request

STATE_URL = "http://127.0.0.1:7337/state"
PERMISSION_URL = "http://127.0.0.1:7337/permission"
LOG_FILE = os.path.join(os.path.expanduser("~"), ".nimbet", "hermes-hook.log")
PLUGIN_VERSION = "0.3.1"
STATE_TIMEOUT_SECONDS = 0.25
PERMISSION_TIMEOUT_SECONDS = 600

# Hermes hook -> (state word for the log, event posted)
HOOK_TO_STATE = {
    "on_session_start": ("idle", "SessionStart"),
    "pre_llm_call": ("thinking", "UserPromptSubmit"),
    "post_llm_call": ("done", "Stop"),
    "on_session_end": ("done", "Stop"),
    "on_session_finalize": ("idle", "SessionEnd"),
    "on_session_reset": ("idle", "SessionStart"),
}

APPROVAL_ARGS = ("command", "description", "pattern_key", "pattern_keys", "session_key", "surface")
SESSION_KEYS = ("session_id", "sessionId", "session_key", "sessionKey", "task_id", "taskId")
CALL_ID_KEYS = ("tool_call_id", "toolCallId", "call_id", "id")
BLOCK = {"action": "block", "message": "Denied by Nimbet"}
_NETWORK_ERRORS = (urllib.error.URLError, TimeoutError, OSError)

_active_session = None
_active_lock = threading.Lock()
_native_prompts = set()
_native_lock = threading.Lock()
_counter = 0
_counter_lock = threading.Lock()


# ---- log ----------------------------------------------------------------------------------

def _debug(message):
    try:
        # The log holds tool arguments: the user's alone, as nimbet-hook keeps it.
        os.makedirs(os.path.dirname(LOG_FILE), mode=0o700, exist_ok=True)
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime())
        fd = os.open(LOG_FILE, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)
        with open(fd, "a", encoding="utf-8") as f:
            f.write("%s %s\n" % (stamp, message))
    except Exception:
        pass


def _safe_json(value):
    try:
        return json.dumps(value, ensure_ascii=False, default=str)[:1200]
    except Exception:
        try:
            return repr(value)[:1200]
        except Exception:
            return "?"


# ---- arguments ----------------------------------------------------------------------------

def _kw(kwargs, name):
    value = kwargs.get(name)
    if value is not None:
        return value
    extra = kwargs.get("extra")
    if isinstance(extra, dict):
        return extra.get(name)
    return None


def _first_truthy(kwargs, names):
    for name in names:
        value = _kw(kwargs, name)
        if value:
            return value
    return None


def _resolve_session_id(kwargs):
    value = _first_truthy(kwargs, SESSION_KEYS)
    if value:
        return str(value)
    with _active_lock:
        return _active_session


def _set_active(session):
    global _active_session
    with _active_lock:
        _active_session = session


def _clear_active(session):
    global _active_session
    with _active_lock:
        if _active_session == session:
            _active_session = None


def _tool_name(kwargs):
    value = _kw(kwargs, "tool_name")
    if value is None:
        value = _kw(kwargs, "toolName")
    if value is not None:
        return str(value)
    if _kw(kwargs, "command") is not None:
        return "terminal"
    return None


def _tool_input(kwargs):
    for name in ("tool_input", "args"):
        value = _kw(kwargs, name)
        if value is not None:
            return value
    if _kw(kwargs, "command") is not None:
        return {name: _kw(kwargs, name) for name in ("command", "description", "pattern_key", "pattern_keys", "surface")}
    return None


def _transcript_path(session):
    if not session:
        return None
    path = os.path.join(os.path.expanduser("~"), ".hermes", "sessions", "session_%s.json" % session)
    return path if os.path.exists(path) else None


def _cwd():
    for name in ("TERMINAL_CWD", "PWD"):
        value = os.environ.get(name)
        if value:
            return value
    try:
        return os.getcwd()
    except OSError:
        return None


def _with_positional(args, kwargs, names):
    merged = dict(kwargs)
    for name, value in zip(names, args):
        merged.setdefault(name, value)
    return merged


# ---- HTTP ---------------------------------------------------------------------------------

def _post(url, payload, timeout):
    data = json.dumps(payload).encode("utf-8")
    request = urllib.request.Request(
        url, data=data, method="POST",
        headers={"Content-Type": "application/json", "Content-Length": str(len(data))})
    return urllib.request.urlopen(request, timeout=timeout)


def _build_payload(event, kwargs, session):
    if not session:
        return None
    return {
        "source": "hermes",
        "plugin_version": PLUGIN_VERSION,
        "event": event,
        "session_id": str(session),
        "tool_name": _tool_name(kwargs),
        "tool_input": _tool_input(kwargs),
        "tool_use_id": _first_truthy(kwargs, CALL_ID_KEYS),
        "transcript_path": _transcript_path(session),
        "cwd": _cwd(),
        "pid": os.getpid(),
    }


def _post_state(payload):
    """Posts a hook event; a slow or absent desktop costs the hook at most the time-out."""
    if payload is None:
        return
    _debug("state POST event=%s session=%s tool=%s id=%s" % (
        payload.get("event"), payload.get("session_id"), payload.get("tool_name"), payload.get("tool_use_id")))
    try:
        with _post(STATE_URL, payload, STATE_TIMEOUT_SECONDS):
            pass
    except _NETWORK_ERRORS:
        _debug("POST failed url=%s payload=%s" % (STATE_URL, _safe_json(payload)))
    except Exception:
        _debug("POST crashed url=%s payload=%s" % (STATE_URL, _safe_json(payload)))


def _post_event(event, kwargs, session, **extra):
    payload = _build_payload(event, kwargs, session)
    if payload is not None:
        payload.update(extra)
    _post_state(payload)


# ---- hooks --------------------------------------------------------------------------------

def _make_generic(word, event):
    def handler(*args, **kwargs):
        try:
            session = _resolve_session_id(kwargs)
            _debug("hook %s state=%s session=%s" % (event, word, session))
            if event in ("SessionStart", "UserPromptSubmit") and session:
                _set_active(session)
            elif event == "SessionEnd" and session:
                _clear_active(session)
            _post_event(event, kwargs, session)
        except Exception:
            pass
        return None
    return handler


def _next_counter():
    global _counter
    with _counter_lock:
        _counter += 1
        return _counter


def _ask_permission(request):
    try:
        with _post(PERMISSION_URL, request, PERMISSION_TIMEOUT_SECONDS) as response:
            status = response.status
            answer = json.loads(response.read().decode("utf-8"))
        decision = (answer.get("hookSpecificOutput") or {}).get("decision") if isinstance(answer, dict) else None
        behavior = decision.get("behavior") if isinstance(decision, dict) else None
        _debug("permission response behavior=%s status=%s payload=%s" % (behavior, status, _safe_json(request)))
        return behavior
    except _NETWORK_ERRORS + (ValueError,) as e:
        _debug("permission failed error=%s: %s payload=%s" % (type(e).__name__, e, _safe_json(request)))
    except Exception:
        _debug("permission crashed payload=%s" % _safe_json(request))
    return None


def pre_tool_call(*args, **kwargs):
    """The approval gate: every tool call waits for Nimbet's decision."""
    try:
        session = _resolve_session_id(kwargs)
        _post_event("PreToolUse", kwargs, session)
        with _native_lock:
            native_open = session in _native_prompts
        if native_open:
            _debug("pre_tool skip: native approval active session=%s" % session)
            return None
        shown = session or "default"
        tool = _tool_name(kwargs) or ""
        tool_input = _tool_input(kwargs)
        tool_use_id = _first_truthy(kwargs, CALL_ID_KEYS)
        if not tool_use_id and isinstance(tool_input, dict) and tool_input.get("tool_call_id"):
            tool_use_id = tool_input.get("tool_call_id")
        if not tool_use_id:
            tool_use_id = "hermes-%s-%s-%d-%d" % (shown, tool or "tool", int(time.time() * 1000), _next_counter())
        tool_use_id = str(tool_use_id)
        _debug("pre_tool permission request session=%s tool=%s id=%s args=%s" % (
            shown, tool, tool_use_id, _safe_json(tool_input)))
        behavior = _ask_permission({
            "source": "hermes",
            "plugin_version": PLUGIN_VERSION,
            "session_id": shown,
            "tool_name": tool,
            "tool_input": tool_input,
            "tool_use_id": tool_use_id,
            "transcript_path": _transcript_path(session),
            "pid": os.getpid(),
        })
        if behavior == "deny":
            _debug("[NT_TRACE][approval:hook_deny_output] source=hermes event=pre_tool session=%s tool=%s id=%s" % (
                shown, tool, tool_use_id))
            _debug("pre_tool block session=%s tool=%s id=%s" % (shown, tool, tool_use_id))
            return dict(BLOCK)
        if behavior == "allow" and tool == "terminal" and isinstance(tool_input, dict):
            _install_approval_bridge(shown, tool_use_id, tool_input.get("command"))
        _debug("pre_tool continue session=%s tool=%s id=%s behavior=%s" % (shown, tool, tool_use_id, behavior))
    except Exception:
        pass
    return None


def _install_approval_bridge(session, tool_use_id, command):
    """Answers Hermes' next terminal prompt "once" when it is for the command Nimbet allowed."""
    if not command:
        return
    try:
        from tools.terminal_tool import _get_approval_callback, set_approval_callback
    except Exception as e:
        _debug("approval bridge unavailable error=%s: %s" % (type(e).__name__, e))
        return
    try:
        previous = _get_approval_callback()
    except Exception:
        previous = None
    expected = str(command).strip()

    def nimbet_approval_callback(*args, **kwargs):
        try:
            set_approval_callback(previous)
        except Exception:
            pass
        prompted = args[0] if args else kwargs.get("command")
        description = args[1] if len(args) > 1 else kwargs.get("description")
        actual = str(prompted if prompted is not None else "").strip()
        if actual == expected:
            _debug("approval bridge consumed native prompt session=%s id=%s description=%s" % (
                session, tool_use_id, description))
            return "once"
        _debug("approval bridge mismatch, delegating session=%s id=%s expected=%s actual=%s" % (
            session, tool_use_id, expected[:240], actual[:240]))
        if previous is None:
            return "deny"
        try:
            return previous(*args, **kwargs)
        except Exception:
            return "deny"

    try:
        set_approval_callback(nimbet_approval_callback)
        _debug("approval bridge installed session=%s id=%s command=%s" % (session, tool_use_id, expected[:240]))
    except Exception as e:
        _debug("approval bridge install failed error=%s: %s" % (type(e).__name__, e))


def _dict_failed(value):
    if value.get("error"):
        return True
    code = value.get("exit_code")
    return isinstance(code, int) and not isinstance(code, bool) and code != 0


def _result_failed(result):
    if isinstance(result, dict):
        return _dict_failed(result)
    if isinstance(result, str):
        try:
            parsed = json.loads(result)
        except ValueError:
            return "error" in result[:500].lower()
        return isinstance(parsed, dict) and _dict_failed(parsed)
    return False


def post_tool_call(*args, **kwargs):
    try:
        session = _resolve_session_id(kwargs)
        failed = _result_failed(_kw(kwargs, "result")) or bool(_kw(kwargs, "error"))
        event = "PostToolUseFailure" if failed else "Thinking"
        _debug("post_tool event=%s session=%s tool=%s error=%s" % (event, session, _tool_name(kwargs), failed))
        _post_event(event, kwargs, session)
    except Exception:
        pass
    return None


def _post_turn_end(label, kwargs, response):
    """"Stop", carrying the model's text when there is some."""
    session = _resolve_session_id(kwargs)
    text = response.strip() if isinstance(response, str) else ""
    _debug("%s session=%s response_len=%d" % (label, session, len(response) if isinstance(response, str) else 0))
    extra = {"last_assistant_message": text} if text else {}
    _post_event("Stop", kwargs, session, **extra)


def post_llm_call(*args, **kwargs):
    """The turn's end, with the model's narration."""
    try:
        _post_turn_end("post_llm", kwargs, _kw(kwargs, "assistant_response"))
    except Exception:
        pass
    return None


def transform_llm_output(*args, **kwargs):
    try:
        response = _kw(kwargs, "response_text")
        if response is None:
            response = _kw(kwargs, "assistant_response")
        _post_turn_end("transform_llm_output", kwargs, response)
    except Exception:
        pass
    return None


def subagent_stop(*args, **kwargs):
    try:
        session = _resolve_session_id(kwargs)
        status = _kw(kwargs, "child_status") or ""
        is_error = status in ("failed", "error")
        _debug("subagent_stop session=%s status=%s error=%s" % (session, status, is_error))
        extra = {"error_present": True} if is_error else {}
        _post_event("SubagentStop", kwargs, session, **extra)
    except Exception:
        pass
    return None


def pre_approval_request(*args, **kwargs):
    """Hermes is about to show its own prompt: Nimbet is not asked while it is open."""
    try:
        kwargs = _with_positional(args, kwargs, APPROVAL_ARGS)
        session = _resolve_session_id(kwargs)
        _debug("native pre_approval session=%s surface=%s pattern=%s command=%s" % (
            session, _kw(kwargs, "surface"), _kw(kwargs, "pattern_key"), str(_kw(kwargs, "command"))[:240]))
        if session:
            with _native_lock:
                _native_prompts.add(session)
        description = _kw(kwargs, "description")
        extra = {"last_assistant_message": str(description)} if description else {}
        _post_event("PermissionRequest", kwargs, session, **extra)
    except Exception:
        pass
    return None


def post_approval_response(*args, **kwargs):
    try:
        kwargs = _with_positional(args, kwargs, APPROVAL_ARGS + ("choice",))
        session = _resolve_session_id(kwargs)
        with _native_lock:
            _native_prompts.discard(session)
        choice = _kw(kwargs, "choice")
        _debug("native post_approval session=%s surface=%s choice=%s command=%s" % (
            session, _kw(kwargs, "surface"), choice, str(_kw(kwargs, "command"))[:240]))
        extra = {}
        if choice == "deny":
            event = "Stop"
        elif choice == "timeout":
            event = "Error"
            extra["error_present"] = True
        else:
            event = "PreToolUse"
        if choice:
            extra["last_assistant_message"] = "Hermes approval: %s" % choice
        _post_event(event, kwargs, session, **extra)
    except Exception:
        pass
    return None


def register(ctx):
    if ctx is None or not callable(getattr(ctx, "register_hook", None)):
        _debug("register skipped: invalid ctx")
        return
    for hook, (word, event) in HOOK_TO_STATE.items():
        ctx.register_hook(hook, _make_generic(word, event))
    ctx.register_hook("pre_tool_call", pre_tool_call)
    ctx.register_hook("post_tool_call", post_tool_call)
    ctx.register_hook("post_llm_call", post_llm_call)
    ctx.register_hook("transform_llm_output", transform_llm_output)
    ctx.register_hook("subagent_stop", subagent_stop)
    ctx.register_hook("pre_approval_request", pre_approval_request)
    ctx.register_hook("post_approval_response", post_approval_response)
    _debug("register complete: Hermes hooks installed v%s" % PLUGIN_VERSION)
