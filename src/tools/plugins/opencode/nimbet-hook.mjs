// Nimbet plugin for OpenCode and Kilo Code (written by the Nimbet desktop program; it is
// rewritten when Nimbet starts, so changes made here do not last).
//
// Reports the host's session, message and tool events to Nimbet's local server and asks it
// before a tool that can change something runs: a deny aborts the call, an allow also
// answers the host's own prompt for that call, anything else leaves the host's rules in charge.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const SERVER = "http://127.0.0.1:7337";
const PLUGIN_VERSION = "0.4.0";
const MODULE_URL = import.meta.url;
const HOST_SOURCE = hostSource(MODULE_URL);
const APPROVAL_TIMEOUT_MS = 600000;
const SHORT_TIMEOUT_MS = 5000;
const LOG_FILE = path.join(process.env.HOME || "/tmp", ".nimbet", "hook.log");
const DECISION_TTL_MS = 60000;
const GATED = new Set(["bash", "edit", "write", "apply_patch", "webfetch", "task"]);
const LOGGED_EVENTS = new Set([
  "session.created",
  "session.idle",
  "session.compacted",
  "message.part.updated",
]);

// The same file serves both hosts: Kilo Code's copy lies in <config>/kilo/plugins (or
// plugin), wherever its configuration folder is.
function hostSource(url) {
  let file = url;
  try {
    file = fileURLToPath(url);
  } catch {
    // not a file URL: judge the text as it is
  }
  const parts = file.split(/[\\/]+/);
  return parts.length >= 3 && parts[parts.length - 3] === "kilo" ? "kilo" : "opencode";
}

// ---- log ---------------------------------------------------------------------------------

let logFolderReady = false;

function debugLog(message) {
  try {
    if (!logFolderReady) {
      // The log holds tool arguments: the user's alone, as nimbet-hook keeps it.
      fs.mkdirSync(path.dirname(LOG_FILE), { recursive: true, mode: 0o700 });
      logFolderReady = true;
    }
    fs.appendFileSync(LOG_FILE, `${new Date(Date.now()).toISOString()} ${message}\n`, { mode: 0o600 });
  } catch {
    // the log must never disturb the host
  }
}

function compactJson(value, max = 600) {
  let text;
  try {
    text = JSON.stringify(value);
  } catch {
    return "[unserializable]";
  }
  if (text === undefined) text = "";
  return text.length > max ? `${text.slice(0, max)}...` : text;
}

function jsonCut(value, max) {
  try {
    return (JSON.stringify(value) ?? "").slice(0, max);
  } catch {
    return "[unserializable]";
  }
}

const orQ = (v) => (v === undefined || v === null || v === "" ? "?" : v);
const keysOf = (o) => (o && typeof o === "object" ? Object.keys(o).join(",") : "");
const errorText = (err) => (err && err.message ? err.message : String(err));

// ---- HTTP --------------------------------------------------------------------------------

// The answer as JSON; {} for a status outside 2xx, a body that is not JSON, or any failure.
async function postJSON(route, body, limitMs) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), limitMs);
  try {
    const res = await fetch(SERVER + route, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
      signal: controller.signal,
    });
    const text = await res.text();
    if (res.status < 200 || res.status > 299) return {};
    try {
      return JSON.parse(text);
    } catch {
      return {};
    }
  } catch (err) {
    debugLog(`[${HOST_SOURCE}] POST ${route} failed: ${errorText(err)}`);
    return {};
  } finally {
    clearTimeout(timer);
  }
}

function behaviorOf(answer) {
  const behavior = answer?.hookSpecificOutput?.decision?.behavior;
  return typeof behavior === "string" ? behavior : undefined;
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

function firstText(values) {
  for (const v of values) {
    const t = textFromValue(v);
    if (t !== null) return t;
  }
  return null;
}

// ---- the plugin --------------------------------------------------------------------------

// One copy per host process. session id -> { text, userMessageID, firstEmitted }
const narrationState = new Map();
// host call id -> { response, expires, timer }: an allow given for a call, waiting for the
// host's own prompt of that call.
const decisionByCallID = new Map();

export const NimbetPlugin = async ({ directory, client } = {}) => {
  const cwd = directory || process.cwd();

  debugLog(
    `[${HOST_SOURCE}] plugin loaded v${PLUGIN_VERSION} cwd=${cwd} pid=${process.pid} url=${MODULE_URL} ` +
      `hasClient=${Boolean(client)} node=${process.versions?.node || "bun"}`,
  );

  async function state(event, extras = {}) {
    const session = extras.session_id;
    debugLog(`[${HOST_SOURCE}] /state POST event=${event} session=${orQ(session)} extras=${compactJson(extras, 600)}`);
    const body = { source: HOST_SOURCE, plugin_version: PLUGIN_VERSION, event, cwd, pid: process.pid, ...extras };
    const result = await postJSON("/state", body, SHORT_TIMEOUT_MS);
    debugLog(`[${HOST_SOURCE}] /state DONE event=${event} session=${orQ(session)} result=${compactJson(result, 300)}`);
    return result;
  }

  function narrationText(sessionID) {
    const text = narrationState.get(sessionID)?.text;
    return text ? text : undefined;
  }

  function remember(callID) {
    forget(callID);
    const timer = setTimeout(() => {
      if (decisionByCallID.get(callID)?.timer === timer) decisionByCallID.delete(callID);
    }, DECISION_TTL_MS);
    timer?.unref?.();
    decisionByCallID.set(callID, { response: "once", expires: Date.now() + DECISION_TTL_MS, timer });
  }

  function forget(callID) {
    const entry = decisionByCallID.get(callID);
    if (!entry) return undefined;
    clearTimeout(entry.timer);
    decisionByCallID.delete(callID);
    return entry.expires > Date.now() ? entry : undefined;
  }

  function narrate(part) {
    if (!part || part.type !== "text" || !part.sessionID || part.synthetic === true) return;
    const record = narrationState.get(part.sessionID);
    if (!record) return;
    if (record.userMessageID && part.messageID === record.userMessageID) return;
    const text = typeof part.text === "string" ? part.text.trim() : "";
    if (!text || text === record.text) return;
    record.text = text;
    if (record.firstEmitted) return;
    record.firstEmitted = true;
    void state("ModelResponse", { session_id: part.sessionID, last_assistant_message: text });
  }

  async function answerPrompt(props) {
    const callID = props.tool?.callID || props.callID;
    const permID = props.id;
    const session = props.sessionID;
    debugLog(
      `[${HOST_SOURCE}] permission.updated received session=${orQ(session)} permID=${orQ(permID)} ` +
        `callID=${orQ(callID)} cached=${callID && decisionByCallID.has(callID) ? "yes" : "no"} ` +
        `props=${compactJson(props, 700)}`,
    );
    if (!callID || !permID || !session) {
      debugLog(
        `[${HOST_SOURCE}] permission.updated missing fields callID=${callID} permID=${permID} ` +
          `session=${session} keys=${keysOf(props)}`,
      );
      return;
    }
    const entry = forget(callID);
    if (!entry) {
      debugLog(`[${HOST_SOURCE}] permission.updated permID=${permID} callID=${callID} no cached decision, letting host prompt`);
      return;
    }
    if (typeof client?.postSessionIdPermissionsPermissionId !== "function") {
      debugLog(`[${HOST_SOURCE}] permission.updated cannot auto-reply: SDK method missing`);
      return;
    }
    try {
      const result = await client.postSessionIdPermissionsPermissionId({
        path: { id: session, permissionID: permID },
        body: { response: entry.response },
      });
      if (result && result.error) throw result.error;
      debugLog(`[${HOST_SOURCE}] permission.updated auto-replied permID=${permID} callID=${callID} response=${entry.response}`);
    } catch (err) {
      debugLog(`[${HOST_SOURCE}] permission.updated auto-reply FAILED permID=${permID}: ${errorText(err)}`);
    }
  }

  return {
    event: async ({ event } = {}) => {
      if (!event || !event.type) return;
      const type = event.type;
      const props = event.properties || {};
      const session = props.sessionID || props.info?.sessionID || props.info?.id || null;
      if (LOGGED_EVENTS.has(type) || type.startsWith("permission.")) {
        debugLog(
          `[${HOST_SOURCE}] event type=${type} session=${session} partType=${orQ(props.part?.type)} keys=${keysOf(props)}`,
        );
      }
      switch (type === "permission.asked" ? "permission.updated" : type) {
        case "session.created":
          await state("SessionStart", { session_id: session });
          break;
        case "session.idle": {
          const text = narrationText(session);
          narrationState.delete(session);
          await state("Stop", { session_id: session, last_assistant_message: text });
          break;
        }
        case "session.compacted":
          narrationState.delete(session);
          await state("PreCompact", { session_id: session });
          break;
        case "session.status":
          if (props.status?.type === "retry") await state("Error", { session_id: session });
          break;
        case "permission.updated":
          await answerPrompt(props);
          break;
        case "message.part.updated":
          narrate(props.part);
          break;
        default:
          break;
      }
    },

    "chat.message": async (input = {}, output = {}) => {
      const sessionID = input.sessionID ?? null;
      const userMessageID = output.message?.id ?? null;
      const userText = firstText([
        output.message?.content,
        output.message?.text,
        output.message?.parts,
        output.parts,
        input.prompt,
        input.message,
        input.text,
      ]);
      narrationState.delete(sessionID);
      if (sessionID) narrationState.set(sessionID, { text: "", userMessageID, firstEmitted: false });
      debugLog(
        `[${HOST_SOURCE}] chat.message session=${sessionID} userMessageID=${userMessageID} user_len=${userText ? userText.length : 0}`,
      );
      await state("UserPromptSubmit", {
        session_id: sessionID ?? undefined,
        turn_id: userMessageID ?? undefined,
        last_user_message: userText ?? undefined,
      });
    },

    "tool.execute.before": async (input = {}, output = {}) => {
      const tool = input.tool || "";
      const args = output?.args ?? null;
      const sessionID = input.sessionID ?? null;
      const callID = input.callID || "";
      debugLog(
        `[${HOST_SOURCE}] tool.execute.before tool=${tool} session=${sessionID} callID=${callID} input=${jsonCut(args, 300)}`,
      );
      if (!GATED.has(tool)) {
        debugLog(`[${HOST_SOURCE}] tool.execute.before tool=${tool} bypass (not gated)`);
        return;
      }
      const response = await postJSON(
        "/permission",
        {
          source: HOST_SOURCE,
          plugin_version: PLUGIN_VERSION,
          session_id: sessionID || "default",
          tool_name: tool,
          tool_input: args,
          tool_use_id: callID,
          transcript_path: null,
          pid: process.pid,
        },
        APPROVAL_TIMEOUT_MS,
      );
      const behavior = behaviorOf(response);
      debugLog(
        `[${HOST_SOURCE}] tool.execute.before decision=${behavior ?? "(none)"} callID=${orQ(callID)} ` +
          `response=${compactJson(response, 500)}`,
      );
      if (behavior === "deny") {
        debugLog(
          `[NT_TRACE][approval:hook_deny_output] source=${HOST_SOURCE} event=tool.execute.before ` +
            `session=${sessionID || "default"} tool=${tool} id=${orQ(callID)}`,
        );
        throw new Error("Denied by Nimbet");
      }
      if (behavior === "allow") {
        if (callID) remember(callID);
        debugLog(`[${HOST_SOURCE}] tool.execute.before remembered allow decision for callID=${orQ(callID)}`);
      }
    },

    "tool.execute.after": async (input = {}) => {
      debugLog(`[${HOST_SOURCE}] tool.execute.after tool=${input.tool} args=${jsonCut(input.args, 200)}`);
      await state("PostToolUse", {
        session_id: input.sessionID,
        tool_name: input.tool || "",
        tool_input: input.args ?? null,
        last_assistant_message: narrationText(input.sessionID),
      });
    },

    "experimental.session.compacting": async (input = {}) => {
      await state("PreCompact", { session_id: input.sessionID ?? null });
    },
  };
};
