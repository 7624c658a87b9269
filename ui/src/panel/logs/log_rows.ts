// The logs tab's rows: history pages joined without repeats, live entries on top, the filter
// and the search, and the time of a row as the system writes it.

export interface LogEntry {
  timestamp: string;
  level: string;
  source: string;
  message: string;
}

export const PAGE_SIZE = 50;
export const MAX_ROWS = 1000;
export const NEAR_BOTTOM_PX = 40;

export type LogFilter = "all" | "hook" | "ble" | "approval" | "error";

export const FILTERS: readonly [LogFilter, string][] = [
  ["all", "logs.filterAll"],
  ["hook", "logs.filterHook"],
  ["ble", "logs.filterBle"],
  ["approval", "logs.filterApproval"],
  ["error", "logs.filterError"],
];

const SOURCE_COLORS: Record<string, string> = { hook: "#bf5af2", ble: "#64d2ff", approval: "#ff9f0a" };
const LEVEL_COLORS: Record<string, string> = { error: "#ff453a", warn: "#ff9f0a", info: "#5ab0f7" };
const MUTED = "var(--color-text-muted)";

export const sourceColor = (source: string): string => (Object.hasOwn(SOURCE_COLORS, source) ? SOURCE_COLORS[source] : MUTED);
export const levelColor = (level: string): string => (Object.hasOwn(LEVEL_COLORS, level) ? LEVEL_COLORS[level] : MUTED);

const text = (v: unknown): string => (typeof v === "string" ? v : v == null ? "" : String(v));

// An entry as the program sends it; anything that is not an object is no entry.
export function asEntry(v: unknown): LogEntry | null {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  return { timestamp: text(o.timestamp), level: text(o.level), source: text(o.source), message: text(o.message) };
}

export function asEntries(v: unknown): LogEntry[] {
  return Array.isArray(v) ? v.map(asEntry).filter((e): e is LogEntry => e !== null) : [];
}

const same = (a: LogEntry, b: LogEntry) =>
  a.timestamp === b.timestamp && a.level === b.level && a.source === b.source && a.message === b.message;

// A page read at an offset that entries written without an event (or a corrupt line) have
// shifted begins with rows already shown: the longest run of its first entries that equals
// the oldest rows kept, in order, is dropped before the page is appended.
export function appendPage(rows: readonly LogEntry[], page: readonly LogEntry[]): LogEntry[] {
  let overlap = 0;
  for (let k = Math.min(rows.length, page.length); k > 0; k--) {
    const tail = rows.length - k;
    let all = true;
    for (let i = 0; i < k && all; i++) all = same(rows[tail + i], page[i]);
    if (all) {
      overlap = k;
      break;
    }
  }
  return [...rows, ...page.slice(overlap)].slice(0, MAX_ROWS);
}

export function prependEntry(rows: readonly LogEntry[], entry: LogEntry): LogEntry[] {
  return [entry, ...rows].slice(0, MAX_ROWS);
}

export function rowShown(row: LogEntry, filter: LogFilter, search: string): boolean {
  if (filter !== "all" && row.source !== filter && row.level !== filter) return false;
  const needle = search.trim().toLowerCase();
  if (needle === "") return true;
  return [row.message, row.source, row.level, row.timestamp].some((field) => field.toLowerCase().includes(needle));
}

// RFC 3339 with 0 to 9 fraction digits; Date reads at most milliseconds reliably.
export function parseTimestamp(ts: string): Date | null {
  const m = /^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(?:\.(\d+))?(Z|[+-]\d{2}:\d{2})$/i.exec(ts.trim());
  if (!m) return null;
  const ms = (m[2] ?? "").slice(0, 3).padEnd(3, "0");
  const d = new Date(`${m[1]}.${ms}${m[3].toUpperCase()}`);
  return Number.isNaN(d.getTime()) ? null : d;
}

// Two-digit hours, minutes and seconds of the local time in the system's format; a stamp that
// does not read as a time shows as it is.
export function localTime(ts: string): string {
  const d = parseTimestamp(ts);
  if (!d) return ts;
  return d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

export function copyLine(row: LogEntry): string {
  return `${localTime(row.timestamp)} [${row.source}] ${row.level}: ${row.message}`;
}
