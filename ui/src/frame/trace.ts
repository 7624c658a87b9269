// Diagnostic lines of the page, written into the desktop program's log. Never awaited: a
// failed line changes nothing.
import { invoke } from "../bridge";

export function frontendLog(msg: string): void {
  invoke("debug_frontend_log", { msg }).catch(() => undefined);
}

function field(v: unknown): string {
  if (v === undefined || v === null || v === "") return "-";
  return typeof v === "string" ? v : JSON.stringify(v);
}

// "[NT_TRACE][desktop_ui:<tag>] state=… src=… cmd=… transport=… ble=… relay=… reason=…
// msg_len=… path=…" for one state payload (`state:change` or the backfill's RuntimeStatus).
export function stateTraceLine(tag: "state_backfill" | "state_change", payload: unknown): string {
  const p = (payload && typeof payload === "object" ? payload : {}) as Record<string, unknown>;
  const detail = typeof p.detail === "string" ? p.detail : "";
  const path = p.path !== undefined && p.path !== null && p.path !== "" ? p.path : p.cwd;
  return (
    `[NT_TRACE][desktop_ui:${tag}] state=${field(p.state)} src=${field(p.source)} cmd=${field(p.tool)}` +
    ` transport=${field(p.active_transport)} ble=${field(p.ble_state)} relay=${field(p.relay_state)}` +
    ` reason=${field(p.reason)} msg_len=${[...detail].length} path=${field(path)}`
  );
}
