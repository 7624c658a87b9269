// Nimbet plugin for OpenClaw (written by the Nimbet desktop program; it is rewritten when
// Nimbet starts, so changes made here do not last).
//
// Forwards OpenClaw's session, model and tool hooks to Nimbet's local server, asks it before
// every tool call (a deny blocks the call), and drops a session's pending approvals when its
// model call is aborted or the session ends.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

const nonEmpty = (v) => (typeof v === "string" && v !== "" ? v : undefined);

const SERVER_BASE = nonEmpty(process.env.NIMBET_SERVER) || "http://127.0.0.1:7337";
const STATE_URL = `${SERVER_BASE}/state`;
const PERMISSION_URL = `${SERVER_BASE}/permission`;
const PERMISSION_CANCEL_URL = `${SERVER_BASE}/permission/cancel`;
const STATE_TIMEOUT_MS = 5000;
const PERMISSION_TIMEOUT_MS = 600000;
const CANCEL_TIMEOUT_MS = 500;
const STOP_DEBOUNCE_MS = 1500;
const PLUGIN_VERSION = "0.3.0";
const SOURCE = "openclaw";
const DESCRIPTION = "Forward OpenClaw lifecycle and tool-state events to Nimbet desktop.";
const LOG_FILE =
  nonEmpty(process.env.NIMBET_HOOK_LOG) || path.join(nonEmpty(process.env.HOME) || "/tmp", ".nimbet", "hook.log");

// OpenClaw hooks posted as they come: [hook, event, clears a pending stop first].
const HOOK_MAP = [
  ["session_start", "SessionStart", false],
  ["before_agent_run", "UserPromptSubmit", true],
  ["model_call_started", "UserPromptSubmit", true],
  ["llm_input", "Thinking", false],
  ["before_agent_reply", "Thinking", false],
  ["before_compaction", "PreCompact", true],
  ["after_compaction", "PostCompact", false],
  ["before_reset", "SessionEnd", false],
];
const HOOK_OPTIONS = { priority: -100, timeoutMs: 1000 };
const GATE_OPTIONS = { priority: -100, timeoutMs: PERMISSION_TIMEOUT_MS };

// Debounced "Stop" timers by session key; the turn's last assistant text and transcript path,
// shared by every session of the process.
const pendingStops = new Map();
let lastAssistantText = null;
let lastTranscriptPath = null;

// ---- log ---------------------------------------------------------------------------------

function debugLog(message) {
  try {
    // The log holds tool arguments: the user's alone, as nimbet-hook keeps it.
    fs.mkdirSync(path.dirname(LOG_FILE), { recursive: true, mode: 0o700 });
    fs.appendFileSync(LOG_FILE, `${new Date(Date.now()).toISOString()} [openclaw] ${message}\n`, { mode: 0o600 });
  } catch {
    // the log must never disturb OpenClaw
  }
}

const or = (v, fallback) => (v === undefined || v === null || v === "" ? fallback : v);
const errorText = (err) => (err && err.message ? err.message : String(err));

// ---- HTTP --------------------------------------------------------------------------------

// Resolves to { status, body } (an empty or unreadable body gives {}); rejects on a connection
// error or when the connection stays idle for `limitMs` ("timeout").
function postJSON(url, body, limitMs) {
  return new Promise((resolve, reject) => {
    let target;
    try {
      target = new URL(url);
    } catch (err) {
      reject(err);
      return;
    }
    const data = Buffer.from(JSON.stringify(body), "utf8");
    const req = http.request(
      {
        hostname: target.hostname.replace(/^\[(.*)\]$/, "$1"),
        port: target.port || 80,
        path: target.pathname,
        method: "POST",
        headers: { "Content-Type": "application/json", "Content-Length": data.length },
      },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("error", reject);
        res.on("end", () => {
          const text = Buffer.concat(chunks).toString("utf8") || "{}";
          let parsed;
          try {
            parsed = JSON.parse(text);
          } catch {
            parsed = {};
          }
          resolve({ status: res.statusCode, body: parsed });
        });
      },
    );
    req.setTimeout(limitMs, () => req.destroy(new Error("timeout")));
    req.on("error", reject);
    req.end(data);
  });
}

// ---- texts -------------------------------------------------------------------------------

function textFromValue(value) {
  if (typeof value === "string") {
    const t = value.trim();
    return t ? t : null;
  }
  if (Array.isArray(value)) {
    const pieces = [];
    for (const el of value) {
      let piece;
      if (typeof el === "string") piece = el;
      else if (el && typeof el === "object") piece = el.text || el.content || el.message;
      if (typeof piece !== "string") continue;
      piece = piece.trim();
      if (piece) pieces.push(piece);
    }
    return pieces.length ? pieces.join("\n") : null;
  }
  if (value && typeof value === "object") {
    for (const key of ["content", "text", "message", "prompt", "parts"]) {
      const t = textFromValue(value[key]);
      if (t !== null) return t;
    }
  }
  return null;
}

function userTextFromMessages(messages) {
  if (!Array.isArray(messages)) return null;
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (!m || typeof m !== "object" || Array.isArray(m)) continue;
    const role = m.role ?? m.type;
    if (typeof role !== "string" || role.toLowerCase() !== "user") continue;
    const t = textFromValue(m.content ?? m.text ?? m.message ?? m.parts);
    if (t !== null) return t;
  }
  return null;
}

function extractUserText(event = {}, ctx = {}) {
  const candidates = [
    () => textFromValue(event.last_user_message),
    () => textFromValue(event.lastUserMessage),
    () => textFromValue(event.user_prompt),
    () => textFromValue(event.userPrompt),
    () => textFromValue(event.prompt),
    () => textFromValue(event.user?.prompt),
    () => textFromValue(event.user?.message),
    () => userTextFromMessages(event.messages),
    () => userTextFromMessages(event.turn?.messages),
    () => textFromValue(ctx.last_user_message),
    () => textFromValue(ctx.lastUserMessage),
    () => textFromValue(ctx.userPrompt),
    () => textFromValue(ctx.prompt),
  ];
  for (const c of candidates) {
    const t = c();
    if (t !== null) return t;
  }
  return null;
}

const nonBlank = (v) => typeof v === "string" && v.trim() !== "";

function extractAssistantText(event = {}) {
  if (nonBlank(event.lastAssistantMessage)) return event.lastAssistantMessage;
  if (Array.isArray(event.assistantTexts)) {
    for (let i = event.assistantTexts.length - 1; i >= 0; i--) {
      if (nonBlank(event.assistantTexts[i])) return event.assistantTexts[i];
    }
  }
  if (nonBlank(event.lastAssistant)) return event.lastAssistant;
  return null;
}

// ---- payloads ----------------------------------------------------------------------------

function sessionIdOf(event = {}, ctx = {}) {
  return ctx.sessionId || ctx.sessionKey || ctx.runId || event.sessionId || event.sessionKey || event.runId || null;
}

function buildPayload(eventName, event = {}, ctx = {}, extras = undefined) {
  const payload = {
    source: SOURCE,
    plugin_version: PLUGIN_VERSION,
    event: eventName,
    session_id: sessionIdOf(event, ctx),
    tool_name: event.toolName || event.name || event.tool?.name || ctx.toolName || null,
    tool_input: event.params || event.toolInput || event.input || event.args || event.arguments || null,
    tool_use_id: event.toolCallId || event.callId || null,
    cwd: ctx.workspaceDir || event.cwd || event.workspaceDir || null,
    pid: process.pid,
  };
  if (eventName === "UserPromptSubmit") {
    const text = extractUserText(event, ctx);
    if (text !== null) payload.last_user_message = text;
  }
  return extras ? { ...payload, ...extras } : payload;
}

async function postState(eventName, event, ctx, extras) {
  const payload = buildPayload(eventName, event, ctx, extras);
  try {
    const answer = await postJSON(STATE_URL, payload, STATE_TIMEOUT_MS);
    debugLog(
      `POST /state ok status=${answer.status} event=${eventName} session=${or(payload.session_id, "null")} ` +
        `tool=${or(payload.tool_name, "-")}`,
    );
    return answer.body;
  } catch (err) {
    debugLog(`POST /state FAILED event=${eventName} session=${or(payload.session_id, "null")} err=${errorText(err)}`);
    return undefined;
  }
}

// ---- turn ends ---------------------------------------------------------------------------

function clearPendingStop(session) {
  const key = session || "_";
  const timer = pendingStops.get(key);
  if (timer === undefined) return;
  clearTimeout(timer);
  pendingStops.delete(key);
  debugLog(`pendingStop CLEARED key=${key}`);
}

// A clean model call may be the turn's last: "Stop" unless another model or tool hook of the
// session follows soon.
function scheduleStop(session, event, ctx) {
  clearPendingStop(session);
  const key = session || "_";
  debugLog(`pendingStop SCHEDULED key=${key} fires_in_ms=${STOP_DEBOUNCE_MS}`);
  const timer = setTimeout(() => {
    if (pendingStops.get(key) === timer) pendingStops.delete(key);
    debugLog(`pendingStop FIRED key=${key} \u2192 posting Stop`);
    void postState("Stop", event, ctx, { stop_reason: "model_call_ended_debounce" });
  }, STOP_DEBOUNCE_MS);
  timer?.unref?.();
  pendingStops.set(key, timer);
}

function cancelPending(session) {
  if (!session) return;
  debugLog(`PERMISSION cancel session=${session}`);
  postJSON(PERMISSION_CANCEL_URL, { session_id: session }, CANCEL_TIMEOUT_MS).catch((err) => {
    debugLog(`PERMISSION cancel FAILED session=${session} err=${errorText(err)}`);
  });
}

// ---- handlers ----------------------------------------------------------------------------

function mappedHandler(hook, eventName, clearsStop) {
  return async (event = {}, ctx = {}) => {
    const session = sessionIdOf(event, ctx);
    debugLog(`hook=${hook} event=${eventName} session=${or(session, "null")} tool=${or(event.toolName, "-")}`);
    if (clearsStop) clearPendingStop(session);
    await postState(eventName, event, ctx);
  };
}

async function beforeAgentFinalize(event = {}, ctx = {}) {
  const session = sessionIdOf(event, ctx);
  lastAssistantText = nonBlank(event.lastAssistantMessage)
    ? event.lastAssistantMessage.trim()
    : extractAssistantText(event);
  lastTranscriptPath = event.transcriptPath || ctx.transcriptPath || null;
  debugLog(
    `hook=before_agent_finalize session=${or(session, "null")} text_len=${lastAssistantText ? lastAssistantText.length : 0} ` +
      `transcript=${or(lastTranscriptPath, "none")} (cached only, no state POST)`,
  );
}

async function llmOutput(event = {}, ctx = {}) {
  const session = sessionIdOf(event, ctx);
  if (!lastAssistantText) lastAssistantText = extractAssistantText(event);
  const preview = lastAssistantText ? ` preview="${lastAssistantText.slice(0, 80).replace(/\n/g, "\\n")}"` : "";
  debugLog(
    `hook=llm_output session=${or(session, "null")} text_len=${lastAssistantText ? lastAssistantText.length : 0}${preview} ` +
      `(cached only, no state POST)`,
  );
}

async function beforeToolCall(event = {}, ctx = {}) {
  const session = sessionIdOf(event, ctx);
  const toolName = event.toolName || ctx.toolName || "";
  const callId = event.toolCallId || ctx.toolCallId || "";
  debugLog(`hook=before_tool_call session=${or(session, "null")} tool=${or(toolName, "-")} call=${or(callId, "-")}`);
  clearPendingStop(session);
  void postState("PreToolUse", event, ctx);

  debugLog(`PERMISSION request tool=${toolName} session=${session || "default"} call=${callId}`);
  const started = Date.now();
  let behavior;
  try {
    const answer = await postJSON(
      PERMISSION_URL,
      {
        source: SOURCE,
        session_id: session || "default",
        tool_name: toolName,
        tool_input: event.params ?? null,
        tool_use_id: callId,
        transcript_path: null,
        pid: process.pid,
      },
      PERMISSION_TIMEOUT_MS,
    );
    const b = answer.body?.hookSpecificOutput?.decision?.behavior;
    behavior = typeof b === "string" ? b : undefined;
    debugLog(
      `PERMISSION response status=${answer.status} tool=${toolName} behavior=${or(behavior, "unknown")} ` +
        `elapsed_ms=${Date.now() - started}`,
    );
  } catch (err) {
    debugLog(`PERMISSION ERROR tool=${toolName} err=${errorText(err)} elapsed_ms=${Date.now() - started} \u2014 failing open`);
  }
  if (behavior === "deny") {
    debugLog(
      `[NT_TRACE][approval:hook_deny_output] source=openclaw event=before_tool_call session=${session || "default"} ` +
        `tool=${or(toolName, "-")} id=${or(callId, "-")}`,
    );
    debugLog(`before_tool_call DENY tool=${or(toolName, "-")} call=${or(callId, "-")}`);
    return { block: true, blockReason: "Denied by Nimbet" };
  }
  if (behavior === "passthrough") {
    debugLog(
      `before_tool_call PASSTHROUGH tool=${or(toolName, "-")} call=${or(callId, "-")} \u2192 allow ` +
        `(TUI does not support gateway approval routing)`,
    );
    return undefined;
  }
  debugLog(`before_tool_call ALLOW tool=${or(toolName, "-")} behavior=${or(behavior, "unreachable")}`);
  return undefined;
}

async function afterToolCall(event = {}, ctx = {}) {
  const session = sessionIdOf(event, ctx);
  const failed = Boolean(event.error || event.failureKind);
  debugLog(
    `hook=after_tool_call session=${or(session, "null")} tool=${or(event.toolName, "-")} error=${failed} ` +
      `duration_ms=${or(event.durationMs, "-")}`,
  );
  if (failed) await postState("PostToolUseFailure", event, ctx, { error_present: true });
  else await postState("PostToolUse", event, ctx);
}

async function modelCallEnded(event = {}, ctx = {}) {
  const session = sessionIdOf(event, ctx);
  const kind = event.failureKind;
  const failed = event.outcome === "error" || Boolean(event.error) || Boolean(kind);
  debugLog(
    `hook=model_call_ended session=${or(session, "null")} outcome=${or(event.outcome, "-")} failureKind=${or(kind, "-")} ` +
      `hasError=${failed}`,
  );
  if (!failed) {
    scheduleStop(session, event, ctx);
  } else if (kind === "aborted" || kind === "terminated") {
    cancelPending(session);
    await postState("Stop", event, ctx, { stop_reason: kind });
  } else {
    await postState("Error", event, ctx, kind ? { failure_kind: kind } : undefined);
  }
}

async function agentEnd(event = {}, ctx = {}) {
  const session = sessionIdOf(event, ctx);
  debugLog(
    `hook=agent_end session=${or(session, "null")} success=${or(event.success, "-")} duration_ms=${or(event.durationMs, "-")}`,
  );
  clearPendingStop(session);
  const extras = {};
  if (lastAssistantText) extras.last_assistant_message = lastAssistantText;
  if (lastTranscriptPath) extras.transcript_path = lastTranscriptPath;
  lastAssistantText = null;
  lastTranscriptPath = null;
  await postState("Stop", event, ctx, extras);
}

async function sessionEnd(event = {}, ctx = {}) {
  const session = sessionIdOf(event, ctx);
  const reason = event.reason || "";
  const suppressed = reason === "new" || reason === "reset" || reason === "compaction";
  debugLog(`hook=session_end session=${or(session, "null")} reason=${or(reason, "-")} suppressed=${suppressed}`);
  clearPendingStop(session);
  if (suppressed) return;
  cancelPending(session);
  await postState("SessionEnd", event, ctx, reason ? { session_end_reason: reason } : undefined);
}

// A handler never throws into OpenClaw.
function safe(name, fn) {
  return async (event, ctx) => {
    try {
      return await fn(event ?? {}, ctx ?? {});
    } catch (err) {
      debugLog(`hook=${name} FAILED err=${errorText(err)}`);
      return undefined;
    }
  };
}

// ---- registration ------------------------------------------------------------------------

export function register(api) {
  if (!api || typeof api.on !== "function") {
    if (api && api.logger && typeof api.logger.warn === "function") {
      api.logger.warn("[nimbet] OpenClaw plugin API missing api.on; no hooks registered");
    }
    const keys = api && typeof api === "object" ? Object.keys(api).join(",") : "null";
    debugLog(`register ABORT api_shape_invalid api_keys=${keys}`);
    return;
  }
  debugLog(`register START v${PLUGIN_VERSION} pid=${process.pid} state_url=${STATE_URL} permission_url=${PERMISSION_URL}`);
  const handlers = [
    ...HOOK_MAP.map(([hook, eventName, clears]) => [hook, mappedHandler(hook, eventName, clears)]),
    ["before_agent_finalize", beforeAgentFinalize],
    ["llm_output", llmOutput],
    ["before_tool_call", beforeToolCall],
    ["after_tool_call", afterToolCall],
    ["model_call_ended", modelCallEnded],
    ["agent_end", agentEnd],
    ["session_end", sessionEnd],
  ];
  for (const [hook, fn] of handlers) {
    api.on(hook, safe(hook, fn), hook === "before_tool_call" ? GATE_OPTIONS : HOOK_OPTIONS);
  }
  debugLog(`register DONE hooks_registered=${handlers.length}`);
}

export default { id: "nimbet", name: "Nimbet", description: DESCRIPTION, register };
