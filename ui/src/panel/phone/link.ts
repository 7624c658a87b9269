// The phone link as the phone tab sees it: statuses, failure classes, saved and found devices,
// and what the main card shows for a state.
import { t, type TextKey } from "../../i18n";

export type LinkStatus = "Connected" | "Connecting" | "Handshaking" | "Scanning" | "Disconnected";

const STATUSES: readonly LinkStatus[] = ["Connected", "Connecting", "Handshaking", "Scanning", "Disconnected"];

export function isTransitional(s: LinkStatus): boolean {
  return s === "Connecting" || s === "Handshaking" || s === "Scanning";
}

// A `ble_status` reply; anything unknown counts as "Disconnected".
export function asLinkStatus(v: unknown): LinkStatus {
  return STATUSES.find((s) => s === v) ?? "Disconnected";
}

// The `ble_state` of a RuntimeStatus; null for values the tab does not know.
export function reportedStatus(runtimeStatus: unknown): LinkStatus | null {
  const state = runtimeStatus && typeof runtimeStatus === "object" ? (runtimeStatus as { ble_state?: unknown }).ble_state : null;
  if (typeof state !== "string") return null;
  return STATUSES.find((s) => s.toLowerCase() === state) ?? null;
}

export interface FailureClass {
  title: TextKey;
  description: string | undefined;
  retried: boolean;
}

const REFUSALS: [needle: string, title: TextKey, desc: TextKey][] = [
  ["account_mismatch", "bleState.accountMismatchTitle", "bleState.accountMismatchDesc"],
  ["ios_not_logged_in", "bleState.iosNotLoggedInTitle", "bleState.iosNotLoggedInDesc"],
  ["desktop_not_logged_in", "bleState.desktopNotLoggedInTitle", "bleState.desktopNotLoggedInDesc"],
];

// What a failed connection or pairing tells the user, and whether trying again can help.
export function classify(err: string): FailureClass {
  for (const [needle, title, desc] of REFUSALS) {
    if (err.includes(needle)) return { title, description: t(desc), retried: false };
  }
  if (err.includes("no_account_usable_secret") || err.includes("no shared secret"))
    return { title: "bleState.needsRepairTitle", description: t("bleState.needsRepairDesc"), retried: true };
  return { title: "bleState.connectFailedTitle", description: err === "" ? undefined : err, retried: true };
}

export interface SavedDevice {
  name: string;
  address: string;
  auto_connect: boolean;
  last_connected: number; // Unix seconds, 0 when never
}

export interface FoundDevice {
  id: string;
  name: string;
  address: string;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const objects = (v: unknown): Record<string, unknown>[] =>
  Array.isArray(v) ? v.filter((e): e is Record<string, unknown> => !!e && typeof e === "object") : [];

export function asSavedDevices(v: unknown): SavedDevice[] | null {
  if (!Array.isArray(v)) return null;
  return objects(v).map((o) => ({
    name: str(o.name),
    address: str(o.address),
    auto_connect: o.auto_connect === true,
    last_connected: typeof o.last_connected === "number" && Number.isFinite(o.last_connected) ? o.last_connected : 0,
  }));
}

export function asFoundDevices(v: unknown): FoundDevice[] {
  return objects(v).map((o) => ({ id: str(o.id), name: str(o.name), address: str(o.address) }));
}

// The last 8 characters of an address, as the scan list shows it.
export function shortAddress(address: string): string {
  return [...address].slice(-8).join("");
}

// "" for never; else how long ago, in whole minutes, hours or days.
export function sinceText(lastConnected: number, nowMs: number): string {
  if (!lastConnected) return "";
  const secs = Math.floor(nowMs / 1000) - lastConnected;
  if (secs < 60) return t("bleState.justNow");
  if (secs < 3600) return t("bleState.minutesAgo", { count: Math.floor(secs / 60) });
  if (secs < 86400) return t("bleState.hoursAgo", { count: Math.floor(secs / 3600) });
  return t("bleState.daysAgo", { count: Math.floor(secs / 86400) });
}

export type CardTone = "muted" | "link" | "warning";
export type CardButton = "disconnect" | "cancel" | "reconnectNow" | "connect";

export interface CardLook {
  label: string;
  second: string;
  tone: CardTone;
  countdown: number | null; // shown in the icon box instead of the glyph
  spinner: boolean;
  stripe: boolean;
  button: CardButton;
  buttonBusy: boolean; // disabled, showing "…"
}

export interface CardInput {
  status: LinkStatus;
  disconnecting: boolean;
  connecting: boolean;
  retrying: boolean;
  countdown: number;
  pairingShown: boolean;
  anyAuto: boolean; // some saved device reconnects by itself
}

export function isBusy(s: CardInput): boolean {
  return s.retrying || s.connecting || isTransitional(s.status);
}

// The main card: the first matching row decides label, second line and colour.
export function cardLook(s: CardInput): CardLook {
  const busy = isBusy(s);
  const counting = s.retrying && s.countdown > 0;
  let label: string;
  let second: string;
  let tone: CardTone;
  if (s.disconnecting) {
    [label, second, tone] = [t("connect.disconnecting"), t("connect.bleSubtitle"), "muted"];
  } else if (s.status === "Connected") {
    [label, second, tone] = [t("connect.connected"), t("connect.bleSubtitle"), "link"];
  } else if (counting) {
    [label, second, tone] = [t("connect.retryIn", { seconds: s.countdown }), t("connect.autoReconnectActive"), "warning"];
  } else if (s.status === "Scanning") {
    [label, second, tone] = [t("connect.scanning"), t("connect.scanHint"), "link"];
  } else if (s.status === "Handshaking") {
    label = t(s.pairingShown ? "connect.pairing.awaitingCode" : "connect.pairing.verifying");
    second = t(s.pairingShown ? "connect.pairing.codeHint" : "connect.bleSubtitle");
    tone = "link";
  } else if (busy) {
    [label, second, tone] = [t("connect.reconnecting"), t(s.anyAuto ? "connect.autoReconnectActive" : "connect.scanHint"), "warning"];
  } else {
    [label, second, tone] = [t("connect.disconnected"), t(s.anyAuto ? "connect.autoReconnectReady" : "connect.scanHint"), "muted"];
  }
  const connected = s.status === "Connected";
  let button: CardButton;
  let buttonBusy = false;
  if (connected && !s.disconnecting) {
    button = "disconnect";
  } else if (busy || s.disconnecting) {
    button = "cancel";
    buttonBusy = s.disconnecting;
  } else if (s.anyAuto) {
    button = "reconnectNow";
  } else {
    button = "connect";
    buttonBusy = s.connecting;
  }
  return {
    label,
    second,
    tone,
    countdown: counting ? s.countdown : null,
    spinner: busy && !counting,
    stripe: connected || busy,
    button,
    buttonBusy,
  };
}
