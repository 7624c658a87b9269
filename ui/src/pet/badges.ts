// Tool badges: the abbreviation, label and colours under which an agent tool's events show,
// found by substrings of the source and overridden by the tool's `display` settings from the
// page's copy of the tool configurations. Shared with the pet library tab.
import { useEffect, useState } from "preact/hooks";

import { invoke, listen } from "../bridge";

export interface Badge {
  abbr: string;
  label: string; // the badge's tooltip
  background: string;
  color: string;
}

export interface ToolDisplay {
  color?: string;
  abbreviation?: string;
}

export interface ToolConfig {
  timeout_seconds?: number;
  timeout_action?: string;
  display?: ToolDisplay;
}

export interface ToolConfigs {
  tools: Record<string, ToolConfig>;
}

type Row = [test: (lower: string) => boolean, abbr: string, label: string, background: string, color: string];

const has = (word: string) => (lower: string) => lower.includes(word);

const ROWS: readonly Row[] = [
  [has("claude"), "Cld", "Claude Code", "rgba(191,90,242,0.22)", "#d99cff"],
  [has("codex"), "Cdx", "Codex", "rgba(10,132,255,0.22)", "#7fbfff"],
  [has("cursor"), "Csr", "Cursor", "rgba(100,210,255,0.22)", "#9ce3ff"],
  [has("gemini"), "Gmn", "Gemini", "rgba(255,159,10,0.22)", "#ffcb6b"],
  [has("copilot"), "Cpt", "Copilot", "rgba(48,209,88,0.22)", "#7be39d"],
  [has("codebuddy"), "CB", "CodeBuddy", "rgba(0,180,216,0.22)", "#67d8ef"],
  [has("workbuddy"), "WB", "WorkBuddy", "rgba(34,197,94,0.22)", "#86efac"],
  [has("qoder"), "QD", "Qoder", "rgba(121,80,242,0.22)", "#b7a2ff"],
  [has("reasonix"), "RX", "Reasonix", "rgba(37,99,235,0.22)", "#93c5fd"],
  [has("cline"), "CL", "Cline", "rgba(59,130,246,0.22)", "#93c5fd"],
  [has("opencode"), "OC", "OpenCode", "rgba(245,158,11,0.22)", "#fbbf24"],
  [(s) => s === "pi" || s.includes("pi agent"), "PI", "Pi Agent", "rgba(22,163,74,0.22)", "#86efac"],
  [has("openclaw"), "OpC", "OpenClaw", "rgba(91,108,255,0.22)", "#9ba6ff"],
  [has("hermes"), "Hms", "Hermes", "rgba(212,146,90,0.22)", "#e6b58a"],
];

// The badge of a source by the table alone.
export function baseBadge(source: string): Badge {
  const lower = source.toLowerCase();
  for (const [test, abbr, label, background, color] of ROWS) {
    if (test(lower)) return { abbr, label, background, color };
  }
  const chars = [...source];
  const abbr = chars.length === 0 ? "AI" : chars[0].toUpperCase() + chars.slice(1, 3).join("").toLowerCase();
  return {
    abbr,
    label: source === "" ? "AI" : source,
    background: "rgba(255,255,255,0.12)",
    color: "rgba(255,255,255,0.85)",
  };
}

// The configuration that speaks for a source: its own id, the id without "-code"
// ("claude-code" finds "claude"), else the first id the source contains.
export function configFor(configs: ToolConfigs, source: string): ToolConfig | undefined {
  const tools = configs.tools;
  const lower = source.toLowerCase();
  if (Object.hasOwn(tools, lower)) return tools[lower];
  const trimmed = lower.replace("-code", "");
  if (trimmed !== lower && Object.hasOwn(tools, trimmed)) return tools[trimmed];
  for (const id of Object.keys(tools)) {
    if (id !== "" && lower.includes(id)) return tools[id];
  }
  return undefined;
}

// "#rrggbb" at opacity 0.22; white when one of the three pairs does not parse.
export function tintOf(color: string): string {
  const pairs = [color.slice(1, 3), color.slice(3, 5), color.slice(5, 7)];
  if (!color.startsWith("#") || pairs.some((p) => !/^[0-9a-fA-F]{2}$/.test(p))) return "rgba(255,255,255,0.22)";
  const [r, g, b] = pairs.map((p) => parseInt(p, 16));
  return `rgba(${r},${g},${b},0.22)`;
}

export function badgeFor(source: string, configs: ToolConfigs | null): Badge {
  const badge = baseBadge(source);
  const display = configs ? configFor(configs, source)?.display : undefined;
  if (!display) return badge;
  if (typeof display.abbreviation === "string" && display.abbreviation !== "") badge.abbr = display.abbreviation;
  if (typeof display.color === "string" && display.color !== "") {
    badge.color = display.color;
    badge.background = tintOf(display.color);
  }
  return badge;
}

// ---- the page's copy of the tool configurations -------------------------------------------

let cache: ToolConfigs = { tools: {} };
let loaded = false;
let loading: Promise<void> | null = null;
let requested = 0; // the newest load started
let applied = 0; // the load whose reply the cache holds
const watchers = new Set<(configs: ToolConfigs) => void>();

function asConfigs(v: unknown): ToolConfigs | null {
  if (!v || typeof v !== "object") return null;
  const tools = (v as { tools?: unknown }).tools;
  if (!tools || typeof tools !== "object" || Array.isArray(tools)) return null;
  return { tools: tools as Record<string, ToolConfig> };
}

// Loads the configurations; a failed or unreadable reply keeps the cache as it was, and a
// reply older than one already applied is dropped.
export function reloadToolConfigs(): Promise<void> {
  const seq = ++requested;
  const run = invoke("get_tool_configs").then(
    (reply) => {
      const configs = asConfigs(reply);
      if (!configs || seq < applied) return;
      applied = seq;
      cache = configs;
      loaded = true;
      for (const fn of [...watchers]) fn(cache);
    },
    () => undefined,
  );
  loading = run;
  void run.finally(() => {
    if (loading === run) loading = null;
  });
  return run;
}

export function toolConfigs(): ToolConfigs {
  return cache;
}

// The first user of the cache before it is loaded starts the load.
export function ensureToolConfigs(): void {
  if (!loaded && !loading) void reloadToolConfigs();
}

export function onToolConfigsChange(fn: (configs: ToolConfigs) => void): () => void {
  watchers.add(fn);
  return () => watchers.delete(fn);
}

// At page load, in both windows: every `tool-config:changed` reloads the cache.
export function startToolConfigCache(): () => void {
  return listen("tool-config:changed", () => void reloadToolConfigs());
}

// The cache for a view that draws badges; redraws it when the cache changes.
export function useToolConfigs(): ToolConfigs {
  const [configs, setConfigs] = useState(cache);
  useEffect(() => {
    const stop = onToolConfigsChange(setConfigs);
    setConfigs(cache);
    ensureToolConfigs();
    return stop;
  }, []);
  return configs;
}

// For tests: a fresh page.
export function resetToolConfigCache(): void {
  cache = { tools: {} };
  loaded = false;
  loading = null;
  requested = 0;
  applied = 0;
}
