// The agent tools as the AI tools tab knows them: id and accent colour by display name, the
// timeout actions each offers, the notices after connecting, and the small rules of the
// advanced settings' fields.
import type { TextKey } from "../../i18n";

export interface KnownTool {
  id: string;
  name: string;
  color: string;
}

// The 17 tools, in the order of the desktop program's tool table.
export const KNOWN_TOOLS: readonly KnownTool[] = [
  { id: "claude", name: "Claude Code", color: "#d97757" },
  { id: "codex", name: "Codex", color: "#10a37f" },
  { id: "cursor", name: "Cursor", color: "#7c8aff" },
  { id: "gemini", name: "Gemini", color: "#4285f4" },
  { id: "codebuddy", name: "CodeBuddy", color: "#00b4d8" },
  { id: "workbuddy", name: "WorkBuddy", color: "#22c55e" },
  { id: "qoder", name: "Qoder", color: "#7950f2" },
  { id: "reasonix", name: "Reasonix", color: "#2563eb" },
  { id: "cline", name: "Cline", color: "#3b82f6" },
  { id: "copilot", name: "Copilot", color: "#1f6feb" },
  { id: "kiro", name: "Kiro", color: "#ff6b35" },
  { id: "kimi", name: "Kimi", color: "#00c9a7" },
  { id: "opencode", name: "OpenCode", color: "#f59e0b" },
  { id: "kilo", name: "Kilo Code", color: "#6d5efc" },
  { id: "pi", name: "Pi Agent", color: "#16a34a" },
  { id: "openclaw", name: "OpenClaw", color: "#5b6cff" },
  { id: "hermes", name: "Hermes", color: "#d4925a" },
];

export const OTHER_TOOL_COLOR = "#8e8e93";

const BY_NAME = new Map(KNOWN_TOOLS.map((tool) => [tool.name, tool]));
const KNOWN_IDS = new Set(KNOWN_TOOLS.map((tool) => tool.id));

export function toolIdOf(name: string): string {
  return BY_NAME.get(name)?.id ?? name.toLowerCase();
}

export function accentOf(name: string): string {
  return BY_NAME.get(name)?.color ?? OTHER_TOOL_COLOR;
}

export function isKnownId(id: string): boolean {
  return KNOWN_IDS.has(id);
}

// One row of `detect_tools`.
export interface HookStatus {
  name: string;
  config_path: string;
  installed: boolean;
  available: boolean;
}

export function asHookStatuses(v: unknown): HookStatus[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((e): e is Record<string, unknown> => !!e && typeof e === "object" && typeof (e as { name?: unknown }).name === "string")
    .map((o) => ({
      name: o.name as string,
      config_path: typeof o.config_path === "string" ? o.config_path : "",
      installed: o.installed === true,
      available: o.available === true,
    }));
}

export type TimeoutAction = "deny" | "allow" | "pass_to_client";

export const ACTION_LABELS: Record<TimeoutAction, TextKey> = {
  deny: "connect.actionDeny",
  allow: "connect.actionAllow",
  pass_to_client: "connect.actionPassToClient",
};

// Tools whose own prompt can take over an approval that timed out.
const PASS_TO_CLIENT = new Set(["claude", "codex", "codebuddy", "workbuddy", "qoder", "copilot", "opencode", "kilo", "pi", "hermes"]);

export function timeoutActionsOf(id: string): TimeoutAction[] {
  return !isKnownId(id) || PASS_TO_CLIENT.has(id) ? ["deny", "allow", "pass_to_client"] : ["deny", "allow"];
}

export interface Notice {
  title: TextKey;
  body: TextKey;
  copy?: string; // what the toast's "Copy" puts on the clipboard
}

// Told once a tool's hooks are in, where the tool needs a step of the user's own.
export const CONNECT_NOTICES: Readonly<Record<string, Notice>> = {
  kiro: { title: "connect.kiroNoticeTitle", body: "connect.kiroNoticeBody", copy: "kiro-cli --agent nimbet" },
  kimi: { title: "connect.kimiNoticeTitle", body: "connect.kimiNoticeBody", copy: "kimi-cli --yolo" },
  reasonix: { title: "connect.reasonixNoticeTitle", body: "connect.reasonixNoticeBody", copy: '"editMode": "yolo"' },
  hermes: { title: "connect.hermesNoticeTitle", body: "connect.hermesNoticeBody", copy: "hermes plugins enable nimbet" },
  openclaw: { title: "connect.openclawNoticeTitle", body: "connect.openclawNoticeBody" },
  workbuddy: { title: "connect.workbuddyNoticeTitle", body: "connect.workbuddyNoticeBody" },
  pi: { title: "connect.piNoticeTitle", body: "connect.piNoticeBody" },
  cline: { title: "connect.clineNoticeTitle", body: "connect.clineNoticeBody" },
};

// The folder a project was opened in: the last part of the path without trailing separators,
// or the whole path when nothing is left ("/").
export function folderOf(path: string): string {
  const last = path.replace(/[\\/]+$/, "").split(/[\\/]/).pop() ?? "";
  return last === "" ? path : last;
}

// The longest timeout the desktop applies to a waiting approval: it stays below the hook
// program's own wait, so the timeout action always reaches the agent tool.
export const MAX_TIMEOUT_SECS = 590;

// The timeout typed: its whole seconds, at most MAX_TIMEOUT_SECS; empty, not a number or below
// 0 give 0. The store keeps whole seconds only, so a fraction keeps its whole part.
export function parseTimeout(entry: string): number {
  const n = Number(entry.trim());
  if (entry.trim() === "" || !Number.isFinite(n) || n < 0) return 0;
  return Math.min(Math.trunc(n), MAX_TIMEOUT_SECS);
}

// The timeout the desktop applies for a stored one (a file may hold more than the panel offers).
export function appliedTimeout(stored: number): number {
  return Math.min(stored, MAX_TIMEOUT_SECS);
}

// While typing the colour: empty, or "#" and up to six hex digits; anything else is refused.
export function acceptsColorTyping(text: string): boolean {
  return text === "" || /^#[0-9a-fA-F]{0,6}$/.test(text);
}

export const FALLBACK_COLOR = "#c97bff";

export function isFullColor(text: string): boolean {
  return /^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/.test(text);
}

// On leaving the colour field.
export function settleColor(text: string): string {
  return isFullColor(text) ? text : FALLBACK_COLOR;
}

// "#abc" as "#aabbcc", for the colour swatch, which takes six digits only.
export function swatchColor(text: string): string {
  const c = isFullColor(text) ? text : FALLBACK_COLOR;
  return (c.length === 4 ? `#${c[1]}${c[1]}${c[2]}${c[2]}${c[3]}${c[3]}` : c).toLowerCase();
}

export const ABBREVIATION_MAX = 4;

export function cutAbbreviation(text: string): string {
  return [...text].slice(0, ABBREVIATION_MAX).join("");
}
