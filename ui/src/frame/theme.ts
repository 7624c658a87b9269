// Light and dark theme. The resolved theme goes into `data-theme` on the root element and the
// style sheet picks its palette by it.
import { invoke, listen, setTheme, theme as hostTheme, type ThemeMode } from "../bridge";

export type { ThemeMode } from "../bridge";
export type Resolved = "light" | "dark";

export const THEME_STORAGE_KEY = "theme";

function readStored(): string | null {
  try {
    return window.localStorage.getItem(THEME_STORAGE_KEY);
  } catch {
    return null;
  }
}

// "light" and "dark" as stored; anything else (absent, "system", "Dark") follows the system.
export function storedThemeMode(): ThemeMode {
  const v = readStored();
  return v === "light" || v === "dark" ? v : "system";
}

export function applyResolved(resolved: Resolved): void {
  document.documentElement.dataset.theme = resolved;
}

function schemeOfSystem(): Resolved {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: dark)").matches
    ? "dark"
    : "light";
}

async function followSystem(): Promise<void> {
  // The colour scheme the web view reports holds until the window tells its theme.
  if (!document.documentElement.dataset.theme) applyResolved(schemeOfSystem());
  await setTheme("system").catch(() => undefined);
  let reported: unknown = null;
  try {
    reported = await hostTheme();
  } catch {
    reported = null;
  }
  applyResolved(reported === "dark" ? "dark" : "light");
}

// Page start: a stored theme applies at once (before the view draws); following the system
// asks the window for its theme.
export function applyStartTheme(): Promise<void> {
  const mode = storedThemeMode();
  if (mode === "system") return followSystem();
  applyResolved(mode);
  return setTheme(mode).catch(() => undefined);
}

// The theme control's choice: stored, applied to the window and kept by the desktop program
// for the panel window's next creation. Failures of the last two change nothing visible.
export async function chooseTheme(mode: ThemeMode): Promise<void> {
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, mode);
  } catch {
    // A page without storage still switches for this session.
  }
  let applying: Promise<void>;
  if (mode === "system") {
    applying = followSystem();
  } else {
    applyResolved(mode);
    applying = setTheme(mode).catch(() => undefined);
  }
  invoke("save_theme", { mode }).catch(() => undefined);
  await applying;
}

// While the theme control is shown: each system theme change applies at once when the
// stored mode follows the system. Returns the function that stops it.
export function followSystemThemeChanges(): () => void {
  return listen("window:theme", (payload) => {
    if (storedThemeMode() !== "system") return;
    applyResolved(payload === "dark" ? "dark" : "light");
  });
}
