import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { currentToasts, runToastAction } from "../../src/frame/toasts";
import fixtures from "../fixtures/commands.json";
import { language, LANG_STORAGE_KEY, setLanguage } from "../../src/i18n";
import { SettingsView } from "../../src/panel/settings/SettingsView";
import { FakeBridge } from "../fakes/fake_bridge";
import { PanelRig } from "./tab_rig";

const PET_SETTINGS = { bubble_level: "detailed", show_source_badge: false, single_window_focus: true, desktop_pet_hidden: false };
const FOCUS = { platform: "other", supported: false, permission_granted: false, enabled: false, stored: false };
// A launcher copy at ~/.local/bin/nimbet when installed (Uninstall removes it).
const cli = (installed: boolean, tmux: boolean, conf: boolean, xclip = true) => ({
  installed,
  removable: installed,
  tmux_available: tmux,
  tmux_conf_exists: conf,
  xclip_available: xclip,
});

function settingsAnswers(): Record<string, unknown> {
  return {
    "host.app_version": "0.1.0",
    "host.theme": "light",
    autostart_enabled: false,
    autostart_set: null,
    get_pet_settings: PET_SETTINGS,
    save_pet_settings: null,
    single_window_focus_status: FOCUS,
    cli_install_status: cli(false, true, false),
  };
}

let rig: PanelRig;
beforeEach(() => {
  rig = new PanelRig(new FakeBridge(settingsAnswers()));
});
afterEach(() => rig.dispose());

const row = (name: string) => rig.$(`.settings-${name}`)!;
const desc = (name: string) => row(name).querySelector(".settings-desc")!.textContent;
const button = (name: string) => row(name).querySelector<HTMLButtonElement>(".settings-control button")!;
const switchOn = (name: string) => button(name).getAttribute("aria-checked") === "true";

describe("settings loading", () => {
  it("fills the tab from the program", async () => {
    rig.fake.value("autostart_enabled", true).value("get_pet_settings", { ...PET_SETTINGS, desktop_pet_hidden: true });
    rig.fake.value("cli_install_status", cli(true, true, true));
    await rig.mount(<SettingsView />);
    expect(switchOn("autostart")).toBe(true);
    expect(switchOn("hide-pet")).toBe(true);
    expect(rig.text(".settings-version")).toBe("v0.1.0");
    expect(button("cli").textContent).toBe("Uninstall");
    expect(button("tmux").textContent).toBe("Self-managed");
    expect(rig.fake.count("single_window_focus_status")).toBe(1);
  });

  it("keeps the initial values when every read fails", async () => {
    for (const cmd of ["host.app_version", "autostart_enabled", "get_pet_settings", "single_window_focus_status", "cli_install_status"])
      rig.fake.error(cmd, `command ${cmd} is not available yet`);
    await rig.mount(<SettingsView />);
    expect(switchOn("autostart")).toBe(false);
    expect(switchOn("hide-pet")).toBe(false);
    expect(rig.text(".settings-version")).toBe("—");
    expect(button("cli").textContent).toBe("Install");
    expect(button("tmux").textContent).toBe("Apply now");
    expect(rig.toasts()).toEqual([]);
  });

  it("follows the tray's hide and show without a call", async () => {
    await rig.mount(<SettingsView />);
    rig.fake.clearCalls();
    await rig.fire("settings:desktop-pet-hidden", true);
    expect(switchOn("hide-pet")).toBe(true);
    await rig.fire("settings:desktop-pet-hidden", false);
    expect(switchOn("hide-pet")).toBe(false);
    expect(rig.fake.calls).toEqual([]);
  });
});

describe("appearance and language", () => {
  it("applies, stores and keeps a theme", async () => {
    await rig.mount(<SettingsView />);
    const segments = row("appearance").querySelectorAll<HTMLButtonElement>(".segment");
    expect([...segments].map((b) => b.title)).toEqual(["System", "Light", "Dark"]);
    expect(row("appearance").querySelector(".segment.chosen")!.getAttribute("title")).toBe("System");
    await rig.click(segments[2]);
    expect(localStorage.getItem("theme")).toBe("dark");
    expect(document.documentElement.dataset.theme).toBe("dark");
    expect(rig.fake.callsOf("host.set_theme").at(-1)).toEqual({ theme: "dark" });
    expect(rig.fake.callsOf("save_theme")).toEqual([{ mode: "dark" }]);
    expect(row("appearance").querySelector(".segment.chosen")!.getAttribute("title")).toBe("Dark");
  });

  it.each<[string | null, "en" | "zh", string]>([
    ["zh", "zh", "zh"],
    ["en", "en", "en"],
    [null, "zh", "system"],
    [null, "en", "system"],
  ])("stored %j in a %s window starts the list at %s", async (stored, lang, choice) => {
    if (stored) localStorage.setItem(LANG_STORAGE_KEY, stored);
    setLanguage(lang);
    await rig.mount(<SettingsView />);
    expect((rig.$(".settings-select") as HTMLSelectElement).value).toBe(choice);
  });

  it("stores zh and en, and forgets the choice for system", async () => {
    Object.defineProperty(navigator, "languages", { configurable: true, get: () => ["zh-CN"] });
    await rig.mount(<SettingsView />);
    await rig.choose(".settings-select", "en");
    expect(localStorage.getItem(LANG_STORAGE_KEY)).toBe("en");
    expect(language()).toBe("en");
    await rig.choose(".settings-select", "system");
    expect(localStorage.getItem(LANG_STORAGE_KEY)).toBeNull();
    expect(language()).toBe("zh");
    expect(rig.text(".settings-language .settings-title")).toBe("语言");
    await rig.unmount();
    await rig.mount(<SettingsView />);
    expect((rig.$(".settings-select") as HTMLSelectElement).value).toBe("system");
    Object.defineProperty(navigator, "languages", { configurable: true, get: () => ["en-US"] });
  });
});

describe("switches", () => {
  it("turns launch at login on, keeps it on a failure, and ignores presses meanwhile", async () => {
    await rig.mount(<SettingsView />);
    rig.fake.later("autostart_set");
    await rig.click(button("autostart"));
    await rig.click(button("autostart"));
    expect(rig.fake.callsOf("autostart_set")).toEqual([{ enabled: true }]);
    expect(button("autostart").disabled).toBe(true);
    rig.fake.deferred("autostart_set")[0].resolve(null);
    await rig.flush();
    expect(switchOn("autostart")).toBe(true);

    rig.fake.error("autostart_set", "write autostart entry: read-only file system");
    await rig.click(button("autostart"));
    expect(rig.fake.callsOf("autostart_set").at(-1)).toEqual({ enabled: false });
    expect(switchOn("autostart")).toBe(true);
    expect(rig.toasts()).toEqual([]);
  });

  it("hides the pet with the settings as read", async () => {
    await rig.mount(<SettingsView />);
    await rig.click(button("hide-pet"));
    expect(rig.fake.callsOf("save_pet_settings")).toEqual([
      { bubbleLevel: "detailed", showSourceBadge: false, singleWindowFocus: true, desktopPetHidden: true },
    ]);
    expect(switchOn("hide-pet")).toBe(true);
  });

  it.each<[string, string | null, string | null, string]>([
    ["a failed read saves nothing", "get_pet_settings: unreadable pet_settings.json", null, "get_pet_settings: unreadable pet_settings.json"],
    ["a failed save", null, "save pet settings: disk full", "save pet settings: disk full"],
  ])("%s and tells it", async (_name, readError, saveError, told) => {
    await rig.mount(<SettingsView />);
    if (readError) rig.fake.error("get_pet_settings", readError);
    if (saveError) rig.fake.error("save_pet_settings", saveError);
    await rig.click(button("hide-pet"));
    expect(rig.fake.count("save_pet_settings")).toBe(readError ? 0 : 1);
    expect(switchOn("hide-pet")).toBe(false);
    expect(rig.toasts()).toEqual([{ title: "Failed to save settings", description: told, tone: "error", duration: 5000, action: undefined }]);
  });
});

describe("command-line launcher", () => {
  it.each<[string, ReturnType<typeof cli>, string]>([
    ["installed, no tmux", cli(true, false, false), "Installed, but tmux wasn't found — remote control requires sudo apt install tmux"],
    ["installed", cli(true, true, false), "Installed to ~/.local/bin — start a remote-controllable session in a terminal"],
    ["not installed", cli(false, false, false), "Install nimbet to ~/.local/bin"],
  ])("describes %s", async (_name, status, start) => {
    rig.fake.value("cli_install_status", status);
    await rig.mount(<SettingsView />);
    expect(desc("cli")).toMatch(new RegExp(`^${start.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}`));
  });

  it.each<[string, ReturnType<typeof cli>, string, string, string, string]>([
    ["tmux missing", cli(true, false, false), "Remote control requires tmux. Please install it first: sudo apt install tmux.", "warning", "Copy install command", "sudo apt install tmux"],
    ["tmux and a configuration", cli(true, true, true), "Remote control requires tmux. (Detected an existing ~/.tmux.conf; its configuration is left for you to manage.)", "success", "Copy command", "nimbet run claude"],
    ["tmux, no configuration", cli(true, true, false), 'Remote control requires tmux. Click "Apply now" to create ~/.tmux.conf in one step: enables mouse wheel scrolling and y / Ctrl-y to copy to the system clipboard.', "success", "Apply now", ""],
  ])("after an install with %s", async (_name, after, tail, tone, action, copies) => {
    await rig.mount(<SettingsView />);
    rig.fake.value("install_cli_to_path", "Installed nimbet to ~/.local/bin/nimbet").value("cli_install_status", after);
    rig.fake.value("apply_tmux_config", "Wrote ~/.tmux.conf");
    rig.fake.later("install_cli_to_path");
    await rig.click(button("cli"));
    expect(button("cli").textContent).toBe("Installing...");
    expect(button("cli").disabled).toBe(true);
    rig.fake.deferred("install_cli_to_path")[0].resolve("Installed nimbet to ~/.local/bin/nimbet");
    await rig.flush();
    expect(rig.fake.count("cli_install_status")).toBe(2);
    expect(rig.toasts()).toEqual([
      {
        title: "Installed nimbet to ~/.local/bin/nimbet",
        description: `Usage: \`nimbet run <tool>\` (e.g. claude / codex) to start a remotely controllable session.\n${tail}`,
        tone,
        duration: 0,
        action,
      },
    ]);
    expect(button("cli").textContent).toBe("Uninstall");
    runToastAction(currentToasts()[0].id);
    await rig.flush();
    if (copies) expect(rig.fake.callsOf("host.copy_text")).toEqual([{ text: copies }]);
    else expect(rig.fake.count("apply_tmux_config")).toBe(1);
  });

  it("tells failures of install and uninstall, and uninstalls with the result as title", async () => {
    rig.fake.error("install_cli_to_path", "copy launcher: no such file");
    await rig.mount(<SettingsView />);
    await rig.click(button("cli"));
    expect(rig.toasts()).toEqual([{ title: "Install failed", description: "copy launcher: no such file", tone: "error", duration: 5000, action: undefined }]);
    expect(button("cli").disabled).toBe(false);

    rig.fake.value("cli_install_status", cli(true, true, false));
    await rig.unmount();
    await rig.mount(<SettingsView />);
    rig.fake.value("uninstall_cli_from_path", "Removed ~/.local/bin/nimbet").value("cli_install_status", cli(false, true, false));
    await rig.click(button("cli"));
    expect(rig.toasts().at(-1)).toEqual({ title: "Removed ~/.local/bin/nimbet", description: undefined, tone: "success", duration: 5000, action: undefined });
    expect(button("cli").textContent).toBe("Install");

    rig.fake.value("cli_install_status", cli(true, true, false));
    await rig.unmount();
    await rig.mount(<SettingsView />);
    rig.fake.error("uninstall_cli_from_path", "command uninstall_cli_from_path is not available yet");
    await rig.click(button("cli"));
    expect(rig.toasts().at(-1)).toMatchObject({ title: "Uninstall failed", description: "command uninstall_cli_from_path is not available yet", tone: "error" });
  });
});

describe("command-line tool installed another way", () => {
  // As the program answers with nimbet on PATH (a system-wide or per-user install of the desktop
  // program): installed, and nothing Uninstall could remove.
  const onPath = fixtures.cli_install_status;

  it("shows the installed text alone, and Uninstall only for a launcher copy", async () => {
    rig.fake.value("cli_install_status", onPath);
    await rig.mount(<SettingsView />);
    expect(desc("cli")).toBe("nimbet on your PATH already does this — start a remote-controllable session in a terminal with `nimbet run <tool>`");
    expect(row("cli").querySelector("button")).toBeNull();

    rig.fake.value("cli_install_status", { ...onPath, removable: true });
    await rig.unmount();
    await rig.mount(<SettingsView />);
    expect(desc("cli")).toMatch(/^Installed to ~\/\.local\/bin — /);
    expect(button("cli").textContent).toBe("Uninstall");

    setLanguage("zh");
    rig.fake.value("cli_install_status", onPath);
    await rig.unmount();
    await rig.mount(<SettingsView />);
    expect(desc("cli")).toBe("PATH 上的 nimbet 已能做到，在终端用 `nimbet run <tool>` 启动可远程控制的会话");
    expect(row("cli").querySelector("button")).toBeNull();
  });

  it("an install that finds nimbet on PATH leaves the text alone", async () => {
    await rig.mount(<SettingsView />);
    const said = "PATH 上的 /usr/local/bin/nimbet 已能在终端里运行 `nimbet run <tool>`，无需再安装";
    rig.fake.value("install_cli_to_path", said).value("cli_install_status", onPath);
    await rig.click(button("cli"));
    expect(rig.toasts()[0]).toMatchObject({ title: said, tone: "success" });
    expect(row("cli").querySelector("button")).toBeNull();
    expect(rig.fake.count("uninstall_cli_from_path")).toBe(0);
  });
});

describe("tmux row and About", () => {
  it.each<[string, ReturnType<typeof cli>, string, string, boolean]>([
    ["a configuration", cli(true, true, true), "Found ~/.tmux.conf — left under your own management", "Self-managed", true],
    ["tmux, no configuration", cli(true, true, false), "No ~/.tmux.conf found.", "Apply now", false],
    ["no tmux", cli(true, false, false), "First run sudo apt install tmux.", "Awaiting install", true],
  ])("with %s", async (_name, status, start, label, disabled) => {
    rig.fake.value("cli_install_status", status);
    await rig.mount(<SettingsView />);
    expect(desc("tmux")!.startsWith(start)).toBe(true);
    expect(button("tmux").textContent).toBe(label);
    expect(button("tmux").disabled).toBe(disabled);
  });

  const XCLIP_HINT = "xclip wasn't found, so y / Ctrl-y can't reach the system clipboard yet: install it with sudo apt install xclip.";

  it("names the clipboard program the configuration pipes to, and how to get it when missing", async () => {
    await rig.mount(<SettingsView />);
    expect(desc("tmux")).toContain("(Ctrl+V won't paste it)");
    expect(desc("tmux")).toContain("(xclip -selection clipboard)");
    expect(desc("tmux")).not.toContain("xclip wasn't found");
    for (const conf of [false, true]) {
      rig.fake.value("cli_install_status", cli(true, true, conf, false));
      await rig.unmount();
      await rig.mount(<SettingsView />);
      expect(desc("tmux")!.endsWith(XCLIP_HINT)).toBe(true);
    }
  });

  it("applies the configuration and tells the outcome", async () => {
    await rig.mount(<SettingsView />);
    rig.fake.later("apply_tmux_config");
    await rig.click(button("tmux"));
    expect(button("tmux").textContent).toBe("Applying...");
    expect(button("tmux").disabled).toBe(true);
    rig.fake.value("cli_install_status", cli(false, true, true));
    rig.fake.deferred("apply_tmux_config")[0].resolve("Wrote ~/.tmux.conf and reloaded tmux");
    await rig.flush();
    expect(rig.toasts()).toEqual([
      {
        title: "Wrote ~/.tmux.conf and reloaded tmux",
        description:
          "Mouse-wheel scrolling is on; copy to the system clipboard with either y or Ctrl-y (with mouse on, drag-select is handled by tmux, and vi's default y only writes to tmux's internal buffer — Ctrl+V won't paste it — so y / Ctrl-y are now both routed to the system clipboard via xclip -selection clipboard).",
        tone: "success",
        duration: 5000,
        action: undefined,
      },
    ]);
    expect(button("tmux").textContent).toBe("Self-managed");

    // Written, but without xclip the copies go nowhere: a warning that says how to get it.
    rig.fake.value("cli_install_status", cli(false, true, false, false));
    await rig.unmount();
    await rig.mount(<SettingsView />);
    rig.fake.value("apply_tmux_config", "Wrote ~/.tmux.conf").value("cli_install_status", cli(false, true, true, false));
    await rig.click(button("tmux"));
    expect(rig.toasts().at(-1)).toMatchObject({ title: "Wrote ~/.tmux.conf", tone: "warning" });
    expect(rig.toasts().at(-1)!.description!.endsWith(XCLIP_HINT)).toBe(true);
  });

  it("warns when the configuration was not written", async () => {
    rig.fake.error("apply_tmux_config", "command apply_tmux_config is not available yet");
    await rig.mount(<SettingsView />);
    await rig.click(button("tmux"));
    expect(rig.toasts()).toMatchObject([{ title: "tmux config not written", description: "command apply_tmux_config is not available yet", tone: "warning" }]);
  });
});
