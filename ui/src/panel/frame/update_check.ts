// The once-a-day update check of the panel: the local date of the last check is stored before
// asking, so a failed check waits for the next day too.
import { invoke } from "../../bridge";
import * as clock from "../../clock";
import { t } from "../../i18n";
import { showToast } from "../../frame/toasts";

export const LAST_CHECK_KEY = "nimbet:lastUpdateCheckDate";

const pad = (n: number) => String(n).padStart(2, "0");

// "2026-03-01" for the page clock's local day.
export function localDate(ms: number): string {
  const d = new Date(ms);
  return `${String(d.getFullYear()).padStart(4, "0")}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

interface UpdateInfo {
  current_version?: unknown;
  latest_version?: unknown;
  download_url?: unknown;
  release_notes?: unknown;
  update_available?: unknown;
}

const text = (v: unknown): string => (typeof v === "string" ? v : v == null ? "" : String(v));

export function showUpdateToast(info: UpdateInfo): number {
  const values = { current: text(info.current_version), latest: text(info.latest_version) };
  const notes = text(info.release_notes).trim();
  const url = text(info.download_url);
  return showToast({
    title: t("panelApp.updateAvailable"),
    description:
      notes !== "" ? t("panelApp.updateDescriptionWithNotes", { ...values, notes }) : t("panelApp.updateDescription", values),
    tone: "info",
    duration: 0,
    action: {
      label: t("panelApp.openWebsite"),
      run: () => void invoke("open_update_website", { url }).catch(() => undefined),
    },
  });
}

// Returns when the check is done; it never fails.
export async function checkForUpdateOncePerDay(): Promise<void> {
  const today = localDate(clock.now());
  try {
    if (window.localStorage.getItem(LAST_CHECK_KEY) === today) return;
    window.localStorage.setItem(LAST_CHECK_KEY, today);
  } catch {
    // Without storage the page checks at each start.
  }
  let info: unknown;
  try {
    info = await invoke("check_app_update");
  } catch {
    return;
  }
  if (info && typeof info === "object" && (info as UpdateInfo).update_available === true) showUpdateToast(info as UpdateInfo);
}
