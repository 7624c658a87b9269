import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { emit, errorText, invoke, listen } from "../../src/bridge";
import { PanelView } from "../../src/panel/frame/PanelView";
import { applyStartTheme, chooseTheme, followSystemThemeChanges } from "../../src/frame/theme";
import { currentToasts, resetToasts, showToast } from "../../src/frame/toasts";
import { frontendLog, stateTraceLine } from "../../src/frame/trace";
import { chooseLanguage, langOfTag, language, LANG_STORAGE_KEY, setLanguage, startLanguage } from "../../src/i18n";
import { FakeBridge, settle } from "../fakes/fake_bridge";
import { ManualClock } from "../fakes/manual_clock";
import fixtures from "../fixtures/commands.json";

let fake: FakeBridge;
let uninstall: () => void;
let restoreClock: () => void;
let clock: ManualClock;

beforeEach(() => {
  fake = new FakeBridge();
  uninstall = fake.install();
  clock = new ManualClock();
  restoreClock = clock.install();
  localStorage.clear();
  delete document.documentElement.dataset.theme;
});

afterEach(() => {
  uninstall();
  restoreClock();
});

describe("bridge", () => {
  it("answers with the reply, rejects with the error text, and hands out events", async () => {
    fake.value("get_tool_configs", { tools: {} }).error("open_panel", "command open_panel is not available yet");
    await expect(invoke("get_tool_configs")).resolves.toEqual({ tools: {} });
    await expect(invoke("open_panel")).rejects.toBe("command open_panel is not available yet");
    expect(fake.calls.at(-1)).toEqual({ cmd: "open_panel", args: {} });

    const got: unknown[] = [];
    const stop = listen("state:change", (p) => got.push(p));
    fake.fire("state:change", { state: "working" });
    window.__nimbet_emit?.("state:change", "not json");
    stop();
    fake.fire("state:change", { state: "idle" });
    expect(got).toEqual([{ state: "working" }, null]);
  });

  it("sends page events through the host to every window, this one too", async () => {
    const got: unknown[] = [];
    const stop = listen("settings:bubble-level", (p) => got.push(p));
    await emit("settings:bubble-level", "detailed");
    await settle();
    expect(fake.callsOf("host.emit")).toEqual([{ event: "settings:bubble-level", payload: "detailed" }]);
    expect(got).toEqual(["detailed"]);
    stop();
  });

  it("fails plainly without a host", async () => {
    uninstall();
    await expect(invoke("approval_snapshot")).rejects.toMatch(/not reachable/);
    expect(errorText({ message: "m" })).toBe("m");
  });
});

describe("theme", () => {
  it.each<[string | null, string, string, string]>([
    ["dark", "light", "dark", "dark"],
    ["light", "dark", "light", "light"],
    [null, "dark", "system", "dark"],
    ["system", "dark", "system", "dark"],
    ["Dark", "dark", "system", "dark"],
    [null, "light", "system", "light"],
  ])("stored %j with the system %s: set_theme %s, data-theme %s", async (stored, system, setTo, resolved) => {
    if (stored !== null) localStorage.setItem("theme", stored);
    fake.value("host.theme", system);
    await applyStartTheme();
    expect(document.documentElement.dataset.theme).toBe(resolved);
    expect(fake.callsOf("host.set_theme")).toEqual([{ theme: setTo }]);
    // A stored theme is never asked of the window; following the system reads it after setting.
    expect(fake.names()).toEqual(setTo === "system" ? ["host.set_theme", "host.theme"] : ["host.set_theme"]);
  });

  it("a stored theme is on the page before the host answers", () => {
    localStorage.setItem("theme", "dark");
    fake.later("host.set_theme");
    void applyStartTheme();
    expect(document.documentElement.dataset.theme).toBe("dark");
  });

  it("follows the web view's colour scheme until the window tells its theme", async () => {
    window.matchMedia = ((q: string) => ({ matches: q.includes("dark") })) as unknown as typeof window.matchMedia;
    try {
      fake.later("host.theme");
      const started = applyStartTheme();
      await settle();
      expect(document.documentElement.dataset.theme).toBe("dark");
      fake.deferred("host.theme")[0].resolve("light");
      await started;
      expect(document.documentElement.dataset.theme).toBe("light");
    } finally {
      delete (window as unknown as Record<string, unknown>).matchMedia;
    }
  });

  it("choosing stores the mode, sets the window and saves it, whatever fails", async () => {
    fake.error("host.set_theme", "refused").error("save_theme", "command save_theme is not available yet");
    await chooseTheme("light");
    expect(localStorage.getItem("theme")).toBe("light");
    expect(document.documentElement.dataset.theme).toBe("light");
    fake.value("host.theme", "dark");
    await chooseTheme("system");
    expect(localStorage.getItem("theme")).toBe("system");
    expect(document.documentElement.dataset.theme).toBe("dark");
    expect(fake.names("host.theme")).toEqual(["host.set_theme", "save_theme", "host.set_theme", "save_theme"]);
    expect(fake.callsOf("save_theme")).toEqual([{ mode: "light" }, { mode: "system" }]);
  });

  it("follows the system's changes only while the mode is system", async () => {
    const stop = followSystemThemeChanges();
    localStorage.setItem("theme", "system");
    fake.fire("window:theme", "dark");
    expect(document.documentElement.dataset.theme).toBe("dark");
    localStorage.setItem("theme", "light");
    document.documentElement.dataset.theme = "light";
    fake.fire("window:theme", "dark");
    expect(document.documentElement.dataset.theme).toBe("light");
    stop();
    localStorage.setItem("theme", "system");
    fake.fire("window:theme", "dark");
    expect(document.documentElement.dataset.theme).toBe("light");
  });
});

describe("language", () => {
  it.each([
    ["zh-CN", "zh"],
    ["zh-TW", "zh"],
    ["ZH", "zh"],
    ["en-US", "en"],
    ["ja", "en"],
    ["", "en"],
  ])("a tag %j gives %s", (tag, lang) => {
    expect(langOfTag(tag)).toBe(lang);
  });

  it("takes the stored choice first, the first preferred language otherwise, and stores nothing", () => {
    const langs = Object.getOwnPropertyDescriptor(Navigator.prototype, "languages")!;
    Object.defineProperty(navigator, "languages", { configurable: true, get: () => ["zh-CN", "en-US"] });
    try {
      expect(startLanguage()).toBe("zh");
      localStorage.setItem(LANG_STORAGE_KEY, "en");
      expect(startLanguage()).toBe("en");
      localStorage.setItem(LANG_STORAGE_KEY, "fr");
      expect(startLanguage()).toBe("zh");
      localStorage.removeItem(LANG_STORAGE_KEY);
      startLanguage();
      expect(localStorage.getItem(LANG_STORAGE_KEY)).toBeNull();

      chooseLanguage("en");
      expect([language(), localStorage.getItem(LANG_STORAGE_KEY)]).toEqual(["en", "en"]);
      chooseLanguage("system");
      expect([language(), localStorage.getItem(LANG_STORAGE_KEY)]).toEqual(["zh", null]);
      expect(document.documentElement.lang).toBe("zh-CN");
      setLanguage("en");
    } finally {
      delete (navigator as unknown as Record<string, unknown>).languages;
      Object.defineProperty(Navigator.prototype, "languages", langs);
    }
  });
});

describe("toasts", () => {
  let root: HTMLElement;
  beforeEach(() => {
    resetToasts();
    root = document.createElement("div");
    document.body.appendChild(root);
    act(() => render(<PanelView />, root));
  });
  afterEach(() => {
    act(() => render(null, root));
    root.remove();
  });
  const shown = () => [...root.querySelectorAll(".toast")];
  const advance = (ms: number) => act(() => clock.advance(ms));

  it("count ids from 1, default to info for 5000 ms, and stack newest last", () => {
    act(() => {
      expect(showToast({ title: "one" })).toBe(1);
      expect(showToast({ title: "two", tone: "success", duration: 1000 })).toBe(2);
      expect(showToast({ title: "three", duration: 0 })).toBe(3);
    });
    expect(shown().map((el) => el.className)).toEqual(["toast toast-info", "toast toast-success", "toast toast-info"]);
    expect(shown().map((el) => el.querySelector(".toast-title")!.textContent)).toEqual(["one", "two", "three"]);
    advance(1000);
    expect(currentToasts().map((t) => t.id)).toEqual([1, 3]);
    advance(4000);
    expect(currentToasts().map((t) => t.id)).toEqual([3]);
    advance(600_000);
    expect(currentToasts().map((t) => t.id)).toEqual([3]);
    expect(shown()[0].querySelector(".toast-close")!.textContent).toBe("Close");
    act(() => (shown()[0].querySelector(".toast-close") as HTMLButtonElement).click());
    expect(shown()).toHaveLength(0);
  });

  it("hold while the mouse is over them and start the full time again on leaving", () => {
    act(() => void showToast({ title: "held" }));
    advance(4000);
    act(() => void shown()[0].dispatchEvent(new MouseEvent("mouseenter")));
    advance(60_000);
    expect(shown()).toHaveLength(1);
    act(() => void shown()[0].dispatchEvent(new MouseEvent("mouseleave")));
    advance(4999);
    expect(shown()).toHaveLength(1);
    advance(1);
    expect(shown()).toHaveLength(0);
  });

  it("run their action and close", () => {
    let ran = 0;
    act(() => void showToast({ title: "t", action: { label: "Copy", run: () => ran++ } }));
    act(() => (root.querySelector(".toast-action") as HTMLButtonElement).click());
    expect(ran).toBe(1);
    expect(shown()).toHaveLength(0);
  });

  it("show server toasts as text, an error when the tone is absent", () => {
    act(() => {
      fake.fire("server:toast", { msg: '<img src=x onerror="window.pwned=1">', description: "line 1\nline 2" });
      fake.fire("server:toast", { msg: "busy", tone: "warning" });
    });
    const [first, second] = shown();
    expect(first.className).toContain("toast-error");
    expect(first.querySelector(".toast-title")!.textContent).toBe('<img src=x onerror="window.pwned=1">');
    expect(first.querySelector("img")).toBeNull();
    expect(first.querySelector(".toast-description")!.textContent).toBe("line 1\nline 2");
    expect(second.className).toContain("toast-warning");
  });
});

describe("trace lines", () => {
  it("write the backfill of a fresh program exactly", () => {
    expect(stateTraceLine("state_backfill", fixtures.current_runtime_status)).toBe(
      "[NT_TRACE][desktop_ui:state_backfill] state=idle src=desktop cmd=- transport=none ble=disconnected relay=disconnected reason=no_ios_link msg_len=0 path=-",
    );
  });

  it("count the detail's characters and fall back from path to cwd", () => {
    const change = { ...fixtures.state_change, state: "working", tool: "Bash", detail: "ls 😀", path: null, cwd: "/w" };
    expect(stateTraceLine("state_change", change)).toBe(
      "[NT_TRACE][desktop_ui:state_change] state=working src=claude cmd=Bash transport=none ble=disconnected relay=disconnected reason=no_ios_link msg_len=4 path=/w",
    );
  });

  it("are sent without waiting and a failure is ignored", async () => {
    fake.later("debug_frontend_log");
    expect(frontendLog("one")).toBeUndefined();
    fake.deferred("debug_frontend_log")[0].reject("log store is gone");
    await settle();
    expect(fake.logLines()).toEqual(["one"]);
  });
});
