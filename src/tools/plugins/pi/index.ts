// Nimbet for Pi: reports Pi's session, prompt, compaction and tool events to the Nimbet
// desktop program on this machine, and asks it before Pi runs bash, write or edit. A deny
// from the desktop blocks the tool; no answer, or a pass-through, leaves the decision to the
// user in Pi's own terminal.
//
// Written by the Nimbet desktop program into ~/.pi/agent/extensions/nimbet and rewritten by
// it on every start; edits here are lost.
import * as fs from "node:fs";
import * as http from "node:http";
import * as os from "node:os";
import * as path from "node:path";

const SOURCE = "pi";
const EXTENSION_VERSION = "0.1.1";
const SERVER_HOST = "127.0.0.1";
const SERVER_PORT = 7337;
const STATE_TIMEOUT_MS = 250;
const PERMISSION_TIMEOUT_MS = 590000;
const HOME = os.homedir();
const LOG_FILE = path.join(HOME, ".nimbet", "pi-hook.log");
const PERMISSION_TOOLS = ["bash", "write", "edit"];
const DETAIL_LIMIT = 600;

type JsonObject = { [key: string]: unknown };

interface SessionManager {
  getSessionId?: () => unknown;
  getSessionFile?: () => unknown;
}

interface PiContext {
  sessionManager?: SessionManager;
  cwd?: unknown;
  hasUI?: boolean;
  ui?: { confirm?: (title: string, message: string) => unknown };
}

interface PiToolEvent {
  toolName?: unknown;
  toolCallId?: unknown;
  input?: unknown;
  isError?: unknown;
}

type Handler = (event: PiToolEvent | undefined, ctx: PiContext | undefined) => unknown;

interface PiApi {
  on: (event: string, handler: Handler) => void;
}

type Behavior = "allow" | "deny" | "passthrough" | "no-decision";

interface Decision {
  allow: boolean;
  message?: string;
}

function log(message: string): void {
  try {
    // The log holds tool arguments: the user's alone, as nimbet-hook keeps it.
    fs.mkdirSync(path.dirname(LOG_FILE), { recursive: true, mode: 0o700 });
    fs.appendFileSync(LOG_FILE, `${new Date(Date.now()).toISOString()} ${message}\n`, { mode: 0o600 });
  } catch {
    // The log is a help, never a reason to fail.
  }
}

function errorText(error: unknown): string {
  if (error instanceof Error && error.message) return error.message;
  return String(error);
}

// A text that is not blank, trimmed.
function text(value: unknown): string | undefined {
  if (typeof value !== "string") return undefined;
  const trimmed = value.trim();
  return trimmed === "" ? undefined : trimmed;
}

function isObject(value: unknown): value is JsonObject {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The first `limit` characters (code points, so no character is cut in half).
function cut(value: string, limit: number): string {
  return Array.from(value).slice(0, limit).join("");
}

function ask(ctx: PiContext | undefined, method: "getSessionId" | "getSessionFile"): string | undefined {
  try {
    const manager = ctx?.sessionManager;
    const fn = manager?.[method];
    return typeof fn === "function" ? text(fn.call(manager)) : undefined;
  } catch {
    return undefined;
  }
}

function sessionId(ctx: PiContext | undefined): string {
  return ask(ctx, "getSessionId") ?? ask(ctx, "getSessionFile") ?? "default";
}

// Pi keeps a session in <home>/.pi/agent/sessions/<workspace>/<time>_<id>.jsonl.
function transcriptPath(ctx: PiContext | undefined, session: string): string | null {
  try {
    const file = ask(ctx, "getSessionFile");
    if (file && path.isAbsolute(file) && fs.existsSync(file)) return file;
    if (session === "default") return null;
    const root = path.join(HOME, ".pi", "agent", "sessions");
    const suffix = `_${session}.jsonl`;
    for (const workspace of fs.readdirSync(root)) {
      const dir = path.join(root, workspace);
      if (!fs.statSync(dir).isDirectory()) continue;
      const hit = fs.readdirSync(dir).find((name) => name.endsWith(suffix));
      if (hit) return path.join(dir, hit);
    }
  } catch {
    // An unreadable tree only means no transcript.
  }
  return null;
}

function toolName(event: PiToolEvent | undefined): string {
  return text(event?.toolName) ?? "tool";
}

function toolUseId(event: PiToolEvent | undefined, session: string, tool: string): string {
  return text(event?.toolCallId) ?? `pi-${session}-${tool}-${Date.now()}`;
}

function toolInput(event: PiToolEvent | undefined): JsonObject {
  return isObject(event?.input) ? event.input : {};
}

function workingDir(ctx: PiContext | undefined): string {
  return text(ctx?.cwd) ?? process.cwd();
}

function parseObject(body: string): JsonObject {
  try {
    const value: unknown = JSON.parse(body);
    return isObject(value) ? value : {};
  } catch {
    return {};
  }
}

// One POST of JSON to the desktop program; fails on a connection error, or with "timeout"
// when the connection stays quiet for `timeoutMs`.
function post(route: string, body: JsonObject, timeoutMs: number): Promise<JsonObject> {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    let settled = false;
    const finish = (error: unknown, value?: JsonObject) => {
      if (settled) return;
      settled = true;
      if (error) reject(error);
      else resolve(value ?? {});
    };
    const req = http.request(
      {
        host: SERVER_HOST,
        port: SERVER_PORT,
        method: "POST",
        path: route,
        // A connection of its own: a kept-alive one may belong to a desktop program that
        // has since restarted.
        agent: false,
        headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(data) },
      },
      (res) => {
        const chunks: Buffer[] = [];
        res.on("data", (chunk: Buffer) => chunks.push(chunk));
        res.on("end", () => finish(null, parseObject(Buffer.concat(chunks).toString("utf8"))));
        res.on("error", (error) => finish(error));
        res.on("close", () => finish(new Error("connection closed")));
      },
    );
    req.setTimeout(timeoutMs, () => req.destroy(new Error("timeout")));
    req.on("error", (error) => finish(error));
    req.end(data);
  });
}

async function postState(event: string, ctx: PiContext | undefined, native?: PiToolEvent): Promise<void> {
  const session = sessionId(ctx);
  const tool = native ? toolName(native) : null;
  const body: JsonObject = {
    source: SOURCE,
    plugin_version: EXTENSION_VERSION,
    event,
    session_id: session,
    tool_name: tool,
    tool_input: native && native.input !== undefined ? toolInput(native) : null,
    tool_use_id: native ? toolUseId(native, session, tool ?? "tool") : null,
    transcript_path: transcriptPath(ctx, session),
    cwd: workingDir(ctx),
    pid: process.pid,
  };
  log(`state event=${event} session=${session} tool=${tool ?? ""}`);
  try {
    await post("/state", body, STATE_TIMEOUT_MS);
  } catch (error) {
    log(`state failed event=${event} error=${errorText(error)}`);
  }
}

// Posts the state without holding Pi up.
function report(event: string, ctx: PiContext | undefined, native?: PiToolEvent): void {
  void postState(event, ctx, native);
}

function confirmDetail(tool: string, input: JsonObject): string {
  const command = input.command;
  if (typeof command === "string" && command.trim() !== "") return `$ ${cut(command, DETAIL_LIMIT)}`;
  for (const key of ["path", "file_path", "filePath"]) {
    const value = input[key];
    if (typeof value === "string" && value.trim() !== "") return `${tool}: ${value}`;
  }
  try {
    const json = JSON.stringify(input);
    if (typeof json === "string") return cut(json, DETAIL_LIMIT);
  } catch {
    // Not representable: the tool's name says enough.
  }
  return tool;
}

async function confirmInPi(ctx: PiContext | undefined, tool: string, input: JsonObject): Promise<Decision> {
  const confirm = ctx?.ui?.confirm;
  const unavailable: Decision = { allow: false, message: "Pi terminal confirmation unavailable; blocked by Nimbet." };
  if (!ctx?.hasUI || typeof confirm !== "function") return unavailable;
  try {
    const ok = await confirm.call(ctx.ui, "Nimbet permission", `Allow Pi to run ${tool}?\n\n${confirmDetail(tool, input)}`);
    return ok === true ? { allow: true } : { allow: false, message: "Denied in Pi terminal confirmation." };
  } catch {
    return unavailable;
  }
}

function behaviorOf(answer: JsonObject): Behavior {
  const output = answer.hookSpecificOutput;
  const decision = isObject(output) ? output.decision : undefined;
  const behavior = isObject(decision) ? decision.behavior : undefined;
  return behavior === "allow" || behavior === "deny" || behavior === "passthrough" ? behavior : "no-decision";
}

async function decide(
  ctx: PiContext | undefined,
  native: PiToolEvent,
  session: string,
  tool: string,
  id: string,
): Promise<Decision> {
  const input = toolInput(native);
  const body: JsonObject = {
    source: SOURCE,
    plugin_version: EXTENSION_VERSION,
    session_id: session,
    tool_name: tool,
    tool_input: input,
    tool_use_id: id,
    transcript_path: transcriptPath(ctx, session),
    cwd: workingDir(ctx),
    pid: process.pid,
  };
  log(`permission enter session=${session} tool=${tool} id=${id}`);
  let behavior: Behavior;
  try {
    behavior = behaviorOf(await post("/permission", body, PERMISSION_TIMEOUT_MS));
    log(`permission response behavior=${behavior} session=${session} tool=${tool}`);
  } catch (error) {
    log(`permission post failed error=${errorText(error)}`);
    behavior = "no-decision";
  }
  if (behavior === "allow") return { allow: true };
  if (behavior === "deny") return { allow: false };
  return confirmInPi(ctx, tool, input);
}

async function onToolCall(native: PiToolEvent | undefined, ctx: PiContext | undefined) {
  const event = native ?? {};
  const tool = toolName(event);
  if (!PERMISSION_TOOLS.includes(tool.toLowerCase())) {
    report("PreToolUse", ctx, event);
    return undefined;
  }
  const session = sessionId(ctx);
  const id = toolUseId(event, session, tool);
  const decision = await decide(ctx, event, session, tool, id);
  if (decision.allow) {
    report("PreToolUse", ctx, event);
    return undefined;
  }
  log(`[NT_TRACE][approval:hook_deny_output] source=pi event=pre_tool_use session=${session} tool=${tool} id=${id}`);
  await postState("PostToolUseFailure", ctx, event);
  return { block: true, reason: decision.message ?? "Denied by Nimbet." };
}

export default function nimbetPiExtension(pi: PiApi): void {
  if (!pi || typeof pi.on !== "function") throw new Error("Nimbet Pi extension: missing pi.on()");
  log(`extension loaded v${EXTENSION_VERSION} pid=${process.pid}`);
  pi.on("session_start", (_event, ctx) => report("SessionStart", ctx));
  pi.on("before_agent_start", (_event, ctx) => report("UserPromptSubmit", ctx));
  pi.on("agent_end", (_event, ctx) => postState("Stop", ctx));
  pi.on("session_before_compact", (_event, ctx) => report("PreCompact", ctx));
  pi.on("session_compact", (_event, ctx) => report("PostCompact", ctx));
  pi.on("session_shutdown", (_event, ctx) => postState("SessionEnd", ctx));
  pi.on("tool_call", (event, ctx) => onToolCall(event, ctx));
  pi.on("tool_result", (event, ctx) => {
    if (event?.isError === true) return postState("PostToolUseFailure", ctx, event);
    report("PostToolUse", ctx, event);
    return undefined;
  });
}
