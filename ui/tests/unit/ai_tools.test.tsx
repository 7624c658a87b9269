import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { readFileSync } from "node:fs";
import { join } from "node:path";

import { accentOf, folderOf, KNOWN_TOOLS, MAX_TIMEOUT_SECS, parseTimeout, timeoutActionsOf, toolIdOf } from "../../src/panel/ai_tools/tools";
import { DETECTED, hookRow, TOOL_CONFIGS } from "../fixtures/panel";
import { PanelRig } from "./panel_rig";

let rig: PanelRig;
afterEach(() => rig.dispose());

const card = (id: string) => rig.$(`.tool-card[data-tool="${id}"]`)!;
const buttons = (id: string) => [...card(id).querySelectorAll<HTMLButtonElement>(".tool-buttons button")].map((b) => b.className.split(" ").pop());

async function mountWith(rows: unknown[]): Promise<void> {
  rig = new PanelRig();
  rig.fake.value("detect_tools", rows);
  await rig.mount();
}

describe("tool list", () => {
  it("waits with three dots while nothing is detected, also when both reads fail", async () => {
    rig = new PanelRig();
    rig.fake.error("detect_tools", "command detect_tools is not available yet").error("get_tool_configs", "boom");
    await rig.mount();
    expect(rig.fake.names().filter((n) => n === "detect_tools" || n === "get_tool_configs")).toEqual(["detect_tools", "get_tool_configs"]);
    expect(rig.text(".tools-detecting")).toBe("Detecting AI tools...");
    expect(rig.$$(".pulse-dots i")).toHaveLength(3);
  });

  it("lists available tools under Detected and the others under Not Installed, each in the order received", async () => {
    await mountWith(DETECTED);
    expect(rig.$$(".tools-section-title").map((h) => h.textContent)).toEqual(["Detected", "Not Installed"]);
    expect(rig.$$(".tools-detected .tool-name").map((n) => n.textContent)).toEqual(["Claude Code", "Codex", "Kiro", "OpenCode", "Foo Tool"]);
    expect(rig.$$(".tools-missing .tool-name").map((n) => n.textContent)).toEqual(["Cursor", "Gemini"]);
    expect(rig.$$(".tools-missing .tool-missing").map((n) => n.textContent)).toEqual(["Not detected on this system", "Not detected on this system"]);
    expect(rig.$$(".tools-missing button")).toHaveLength(0);
    expect(card("cursor").classList.contains("unavailable")).toBe(true);
  });

  it.each<[string, Record<string, unknown>, boolean, (string | undefined)[], string]>([
    ["installed, known, configured", { installed: true }, true, ["tool-chevron", "tool-disconnect", "tool-launch"], "Connected"],
    ["installed without a configuration", { installed: true }, false, ["tool-disconnect", "tool-launch"], "Connected"],
    ["not installed", { installed: false }, true, ["tool-connect"], "Disconnected"],
  ])("a card %s", async (_what, over, configured, expected, chip) => {
    rig = new PanelRig();
    rig.fake.value("detect_tools", [hookRow("Kiro", { config_path: "/home/u/.kiro/agents/nimbet.json", ...over })]);
    if (!configured) rig.fake.value("get_tool_configs", { tools: {} });
    await rig.mount();
    expect(buttons("kiro")).toEqual(expected);
    expect(card("kiro").querySelector(".tool-chip")!.textContent).toBe(chip);
    const icon = card("kiro").querySelector<HTMLElement>(".tool-icon")!;
    expect(card("kiro").classList.contains("installed")).toBe(!!over.installed);
    expect(icon.style.color).toBe(over.installed ? "rgb(255, 107, 53)" : "");
    expect(icon.style.background).toBe(over.installed ? "rgba(255, 107, 53, 0.14)" : "");
    const path = card("kiro").querySelector<HTMLElement>(".tool-path")!;
    expect([path.textContent, path.title]).toEqual(["/home/u/.kiro/agents/nimbet.json", "/home/u/.kiro/agents/nimbet.json"]);
  });

  it("knows the 17 tools by name, id and colour, and gives any other tool its lower-cased name", () => {
    expect(KNOWN_TOOLS.map((t) => [t.name, toolIdOf(t.name), accentOf(t.name)])).toEqual([
      ["Claude Code", "claude", "#d97757"],
      ["Codex", "codex", "#10a37f"],
      ["Cursor", "cursor", "#7c8aff"],
      ["Gemini", "gemini", "#4285f4"],
      ["CodeBuddy", "codebuddy", "#00b4d8"],
      ["WorkBuddy", "workbuddy", "#22c55e"],
      ["Qoder", "qoder", "#7950f2"],
      ["Reasonix", "reasonix", "#2563eb"],
      ["Cline", "cline", "#3b82f6"],
      ["Copilot", "copilot", "#1f6feb"],
      ["Kiro", "kiro", "#ff6b35"],
      ["Kimi", "kimi", "#00c9a7"],
      ["OpenCode", "opencode", "#f59e0b"],
      ["Kilo Code", "kilo", "#6d5efc"],
      ["Pi Agent", "pi", "#16a34a"],
      ["OpenClaw", "openclaw", "#5b6cff"],
      ["Hermes", "hermes", "#d4925a"],
    ]);
    expect([toolIdOf("Foo Tool"), accentOf("Foo Tool")]).toEqual(["foo tool", "#8e8e93"]);
    // The desktop program's own table, as its fixture reply shows it.
    for (const t of KNOWN_TOOLS) expect(TOOL_CONFIGS.tools[t.id as keyof typeof TOOL_CONFIGS.tools].display.color).toBe(t.color);
  });

  it("draws a tool it does not know in grey with a generic icon, no Open Project, and all three actions", async () => {
    await mountWith([hookRow("Foo Tool", { installed: true })]);
    rig.fake.value("get_tool_configs", { tools: { ...TOOL_CONFIGS.tools, "foo tool": TOOL_CONFIGS.tools.claude } });
    await rig.fire("tool-config:changed");
    expect(rig.fake.count("get_tool_configs")).toBe(2);
    expect(card("foo tool").querySelector(".tool-icon svg")!.getAttribute("data-icon")).toBe("generic");
    expect(card("foo tool").querySelector<HTMLElement>(".tool-icon")!.style.color).toBe("rgb(142, 142, 147)");
    expect(buttons("foo tool")).toEqual(["tool-chevron", "tool-disconnect"]);
    await rig.click(card("foo tool").querySelector<HTMLElement>(".tool-chevron")!);
    expect([...card("foo tool").querySelectorAll("option")].map((o) => [o.value, o.textContent])).toEqual([
      ["deny", "Deny"],
      ["allow", "Allow"],
      ["pass_to_client", "Pass to Client"],
    ]);
  });
});

describe("connect and disconnect", () => {
  const NOTICE: Record<string, [string, string | null]> = {
    kiro: ["Kiro connected — one more step", "kiro-cli --agent nimbet"],
    kimi: ["Kimi connected — optional tweak", "kimi-cli --yolo"],
    reasonix: ["Reasonix connected — optional single-approval mode", '"editMode": "yolo"'],
    hermes: ["Hermes connected — verify activation", "hermes plugins enable nimbet"],
    openclaw: ["OpenClaw connected", null],
    workbuddy: ["WorkBuddy connected", null],
    pi: ["Pi Agent connected", null],
    cline: ["Cline connected", null],
  };

  it.each([...KNOWN_TOOLS.map((t) => [t.name, t.id] as const), ["Foo Tool", "foo tool"] as const])(
    "%s: install_hook, detect_tools, and its notice",
    async (name, id) => {
      await mountWith([hookRow(name)]);
      rig.fake.clearCalls();
      rig.fake.later("install_hook");
      await rig.click(card(id).querySelector<HTMLElement>(".tool-connect")!);
      const button = card(id).querySelector<HTMLButtonElement>(".tool-connect")!;
      expect([button.textContent, button.disabled]).toEqual(["…", true]);
      rig.fake.deferred("install_hook")[0].resolve("installed");
      await rig.flush();
      expect(rig.fake.names("debug_frontend_log")).toEqual(["install_hook", "detect_tools"]);
      expect(rig.fake.callsOf("install_hook")).toEqual([{ tool: id }]);
      const notice = NOTICE[id];
      if (!notice) {
        expect(rig.toasts()).toEqual([]);
        return;
      }
      const [toast] = rig.toasts();
      expect(toast).toMatchObject({ title: notice[0], tone: "info", duration: 0 });
      expect(toast.description).not.toBe("");
      if (notice[1] === null) {
        expect(toast.action).toBeUndefined();
      } else {
        expect(toast.action!.label).toBe("Copy");
        await rig.runAction(toast);
        expect(rig.fake.callsOf("host.copy_text")).toEqual([{ text: notice[1] }]);
      }
    },
  );

  it("copies exactly 18 characters for Reasonix", () => {
    expect('"editMode": "yolo"').toHaveLength(18);
  });

  it("tells a failed connect with its error, and keeps a failed disconnect quiet", async () => {
    await mountWith([hookRow("Codex"), hookRow("Claude Code", { installed: true })]);
    rig.fake.error("install_hook", "command install_hook is not available yet");
    await rig.click(card("codex").querySelector<HTMLElement>(".tool-connect")!);
    expect(rig.toasts().map((t) => [t.title, t.description, t.tone])).toEqual([
      ["Connect failed", "command install_hook is not available yet", "error"],
    ]);
    rig.fake.clearCalls();
    rig.fake.error("uninstall_hook", "command uninstall_hook is not available yet");
    await rig.click(card("claude").querySelector<HTMLElement>(".tool-disconnect")!);
    expect(rig.fake.names("debug_frontend_log")).toEqual(["uninstall_hook", "detect_tools"]);
    expect(rig.fake.callsOf("uninstall_hook")).toEqual([{ tool: "claude" }]);
    expect(rig.toasts()).toHaveLength(1);
    expect(card("claude").querySelector(".tool-chip")!.textContent).toBe("Connected");
  });

  it("lets different cards connect at the same time and ignores a second press on one", async () => {
    await mountWith([hookRow("Codex"), hookRow("Kiro")]);
    rig.fake.later("install_hook");
    await rig.click(card("codex").querySelector<HTMLElement>(".tool-connect")!);
    await rig.click(card("kiro").querySelector<HTMLElement>(".tool-connect")!);
    await rig.click(card("kiro").querySelector<HTMLElement>(".tool-connect")!);
    expect(rig.fake.callsOf("install_hook")).toEqual([{ tool: "codex" }, { tool: "kiro" }]);
  });
});

describe("open project", () => {
  const launchLog = () => rig.fake.logLines().filter((l) => l.startsWith("[launch_project]"));

  it.each<[string, { value: unknown } | { error: string }, string, [string, string, string, number] | null, string | null]>([
    ["a folder", { value: { project_path: "/home/u/src/app/", tool: "claude", command: "claude" } }, "project=/home/u/src/app/", ["success", "Terminal opened", "Claude Code is starting in “app”.", 5000], null],
    ["a Windows folder", { value: { project_path: "C:\\work\\site\\\\", tool: "claude", command: "claude" } }, "project=C:\\work\\site\\\\", ["success", "Terminal opened", "Claude Code is starting in “site”.", 5000], null],
    ["the root", { value: { project_path: "/", tool: "claude", command: "claude" } }, "project=/", ["success", "Terminal opened", "Claude Code is starting in “/”.", 5000], null],
    ["a cancelled choice", { value: null }, "project=cancelled", null, null],
    ["no tmux", { error: "missing_tmux" }, "err=missing_tmux", ["warning", "tmux is required", "Remote-control sessions depend on tmux. Install it with `sudo apt install tmux`, then open the project again.", 0], "sudo apt install tmux"],
    ["no kimi-cli", { error: "missing_tool_binary:kimi-cli" }, "err=missing_tool_binary:kimi-cli", ["warning", "Claude Code command not found", "Opening a project requires the matching binary. Install it first and make sure `kimi-cli` runs in a terminal.", 0], "which kimi-cli"],
    ["an empty binary", { error: "missing_tool_binary:" }, "err=missing_tool_binary:", ["warning", "Claude Code command not found", "Opening a project requires the matching binary. Install it first and make sure `claude` runs in a terminal.", 0], "which claude"],
    ["anything else", { error: "command launch_tool_for_project is not available yet" }, "err=command launch_tool_for_project is not available yet", ["error", "Launch failed", "command launch_tool_for_project is not available yet", 5000], null],
  ])("%s", async (_what, answer, logged, toast, copies) => {
    await mountWith([hookRow("Claude Code", { installed: true })]);
    if ("value" in answer) rig.fake.value("launch_tool_for_project", answer.value);
    else rig.fake.error("launch_tool_for_project", answer.error);
    await rig.click(card("claude").querySelector<HTMLElement>(".tool-launch")!);
    expect(rig.fake.callsOf("launch_tool_for_project")).toEqual([{ tool: "claude" }]);
    const lines = launchLog();
    expect(lines[0]).toBe("[launch_project] click tool=claude name=Claude Code");
    expect(lines[1]).toBe(
      "value" in answer ? `[launch_project] result tool=claude ${logged}` : `[launch_project] error tool=claude ${logged}`,
    );
    const shown = rig.toasts();
    if (!toast) {
      expect(shown).toEqual([]);
      return;
    }
    expect(shown.map((t) => [t.tone, t.title, t.description, t.duration])).toEqual([toast]);
    if (copies) {
      await rig.runAction(shown[0]);
      expect(rig.fake.callsOf("host.copy_text")).toEqual([{ text: copies }]);
    } else {
      expect(shown[0].action).toBeUndefined();
    }
  });

  it("names the tool being launched and fills an empty binary with its id", async () => {
    await mountWith([hookRow("Kimi", { installed: true })]);
    rig.fake.error("launch_tool_for_project", "missing_tool_binary:");
    await rig.click(card("kimi").querySelector<HTMLElement>(".tool-launch")!);
    const [toast] = rig.toasts();
    expect(toast.title).toBe("Kimi command not found");
    await rig.runAction(toast);
    expect(rig.fake.callsOf("host.copy_text")).toEqual([{ text: "which kimi" }]);
  });

  it("runs one launch at a time in the whole tab", async () => {
    await mountWith([hookRow("Claude Code", { installed: true }), hookRow("Codex", { installed: true })]);
    rig.fake.later("launch_tool_for_project");
    await rig.click(card("claude").querySelector<HTMLElement>(".tool-launch")!);
    const launchButtons = () => rig.$$(".tool-launch").map((b) => [b.textContent, (b as HTMLButtonElement).disabled]);
    expect(launchButtons()).toEqual([
      ["…", true],
      ["Open Project", true],
    ]);
    await rig.click(card("codex").querySelector<HTMLElement>(".tool-launch")!);
    expect(rig.fake.count("launch_tool_for_project")).toBe(1);
    rig.fake.deferred("launch_tool_for_project")[0].resolve(null);
    await rig.flush();
    expect(launchButtons()).toEqual([
      ["Open Project", false],
      ["Open Project", false],
    ]);
  });

  it("finds the folder of a path", () => {
    expect(["/home/u/src/app/", "C:\\a\\b", "/", "\\\\", "app", ""].map(folderOf)).toEqual(["app", "b", "/", "\\\\", "app", ""]);
  });
});

describe("advanced settings", () => {
  const open = async (id: string) => {
    await rig.click(card(id).querySelector<HTMLElement>(".tool-chevron")!);
  };
  const saved = () => rig.fake.callsOf("save_tool_config");

  beforeEach(async () => {
    await mountWith([
      hookRow("Claude Code", { installed: true }),
      hookRow("Cursor", { installed: true }),
      hookRow("OpenCode", { installed: true }),
      hookRow("Kilo Code", { installed: true }),
    ]);
  });

  it("opens one card at a time", async () => {
    await open("claude");
    expect(rig.$$(".tool-advanced")).toHaveLength(1);
    await open("cursor");
    expect(rig.$$(".tool-card .tool-advanced").map((el) => el.closest<HTMLElement>(".tool-card")!.dataset.tool)).toEqual(["cursor"]);
    await open("cursor");
    expect(rig.$$(".tool-advanced")).toHaveLength(0);
  });

  it.each([
    ["", 0],
    ["abc", 0],
    ["-5", 0],
    ["590", 590],
    ["4000", 590],
    ["2.5", 2],
    [" 30 ", 30],
  ])("a timeout typed as %j saves %d", (entry, seconds) => {
    expect(parseTimeout(entry)).toBe(seconds);
  });

  it("offers no more than the desktop applies and shows that limit", async () => {
    rig.dispose();
    rig = new PanelRig();
    rig.fake.value("detect_tools", [hookRow("Claude Code", { installed: true })]);
    const claude = TOOL_CONFIGS.tools.claude;
    rig.fake.value("get_tool_configs", { tools: { ...TOOL_CONFIGS.tools, claude: { ...claude, timeout_seconds: 4000 } } });
    await rig.mount();
    await open("claude");
    const field = rig.$(".adv-timeout") as HTMLInputElement;
    expect(field.max).toBe("590");
    expect(field.value).toBe("590"); // a stored 4000 waits 590 s
    expect(rig.$(".adv-timeout-max")!.textContent).toBe("(max 590)");
    await rig.type(".adv-timeout", "3600");
    expect(saved().map((c) => (c as { config: { timeout_seconds: number } }).config.timeout_seconds)).toEqual([590]);
  });

  it("has the desktop's own limit", () => {
    const header = readFileSync(join(__dirname, "../../../src/core/permission_wait.h"), "utf8");
    const constant = (name: string) => Number(new RegExp(`${name} = (\\d+);`).exec(header)![1]);
    expect(MAX_TIMEOUT_SECS).toBe(constant("kHookWaitSecs") - constant("kAnswerMarginSecs"));
  });

  it("saves the whole entry at each change, keeping whole seconds", async () => {
    await open("claude");
    await rig.type(".adv-timeout", "2.5");
    await rig.type(".adv-abbr", "Claude");
    await rig.change(".adv-action", "allow");
    const display = { color: "#d97757", abbreviation: "Clau" };
    expect(saved()).toEqual([
      { tool: "claude", config: { timeout_seconds: 2, timeout_action: "deny", display: { color: "#d97757", abbreviation: "CC" } } },
      { tool: "claude", config: { timeout_seconds: 2, timeout_action: "deny", display } },
      { tool: "claude", config: { timeout_seconds: 2, timeout_action: "allow", display } },
    ]);
    expect((rig.$(".adv-abbr") as HTMLInputElement).value).toBe("Clau");
    // Left, the field shows what was stored.
    await rig.blur(".adv-timeout");
    expect((rig.$(".adv-timeout") as HTMLInputElement).value).toBe("2");
  });

  it("keeps only a colour being typed, and settles it when the field is left", async () => {
    await open("claude");
    const field = () => (rig.$(".adv-color") as HTMLInputElement).value;
    await rig.type(".adv-color", "#12");
    await rig.type(".adv-color", "#12G");
    expect(field()).toBe("#12");
    await rig.blur(".adv-color");
    expect(field()).toBe("#c97bff");
    for (const ok of ["#abc", "#A1B2C3"]) {
      await rig.type(".adv-color", ok);
      await rig.blur(".adv-color");
      expect(field()).toBe(ok);
    }
    expect(saved().map((c) => (c.config as { display: { color: string } }).display.color)).toEqual(["#12", "#c97bff", "#abc", "#A1B2C3"]);
    expect((rig.$(".adv-swatch") as HTMLInputElement).value).toBe("#a1b2c3");
  });

  it.each([
    ["claude", ["deny", "allow", "pass_to_client"]],
    ["cursor", ["deny", "allow"]],
    ["opencode", ["deny", "allow", "pass_to_client"]],
  ])("offers %s the actions %j", async (id, actions) => {
    await open(id);
    expect([...rig.$$(".adv-action option")].map((o) => (o as HTMLOptionElement).value)).toEqual(actions);
  });

  it("lists which tools offer pass_to_client", () => {
    expect(KNOWN_TOOLS.filter((t) => timeoutActionsOf(t.id).includes("pass_to_client")).map((t) => t.id)).toEqual([
      "claude", "codex", "codebuddy", "workbuddy", "qoder", "copilot", "opencode", "kilo", "pi", "hermes",
    ]);
  });

  it("only logs a failed save and leaves the card as edited", async () => {
    rig.fake.error("save_tool_config", "invalid args `config` for command `save_tool_config`: timeout_seconds: expected an unsigned integer");
    await open("claude");
    await rig.type(".adv-timeout", "45");
    expect(rig.toasts()).toEqual([]);
    expect(rig.fake.logLines()).toContain(
      "[tool_config] save failed tool=claude err=invalid args `config` for command `save_tool_config`: timeout_seconds: expected an unsigned integer",
    );
    expect((rig.$(".adv-timeout") as HTMLInputElement).value).toBe("45");
  });

  it("keeps an edit made while a reload was under way", async () => {
    await open("claude");
    rig.fake.later("get_tool_configs");
    await rig.fire("tool-config:changed");
    await rig.type(".adv-abbr", "XY");
    rig.fake.deferred("get_tool_configs")[0].resolve(TOOL_CONFIGS);
    await rig.flush();
    expect((rig.$(".adv-abbr") as HTMLInputElement).value).toBe("XY");
  });

  it.each<[string, string, string[], string | null]>([
    ["opencode", "ensure_opencode_passthrough_rule", ["wrote", "already", "wrote", "skipped"], "bash, webfetch"],
    ["kilo", "ensure_kilo_passthrough_rule", ["wrote", "wrote", "wrote", "wrote"], "bash, edit, webfetch, task"],
    ["opencode", "ensure_opencode_passthrough_rule", ["already", "already", "skipped", "already"], null],
  ])("%s switched to pass_to_client writes its rules (%j)", async (id, cmd, replies, written) => {
    const queue = [...replies];
    rig.fake.answerWith(cmd, () => queue.shift());
    await open(id);
    await rig.change(".adv-action", "pass_to_client");
    expect(rig.fake.callsOf(cmd)).toEqual([{ tool: "bash" }, { tool: "edit" }, { tool: "webfetch" }, { tool: "task" }]);
    const toasts = rig.toasts();
    if (written === null) {
      expect(toasts).toEqual([]);
      return;
    }
    const [title, file, copy] =
      id === "opencode" ? ["OpenCode needs a restart", "~/.config/opencode/opencode.json", "opencode"] : ["Kilo Code needs a restart", "~/.config/kilo/opencode.json", "kilo"];
    expect(toasts).toHaveLength(1);
    expect(toasts[0]).toMatchObject({ title, tone: "info", duration: 0 });
    expect(toasts[0].description).toContain(`${file} for: ${written}.`);
    await rig.runAction(toasts[0]);
    expect(rig.fake.callsOf("host.copy_text")).toEqual([{ text: copy }]);

    // Chosen again from pass_to_client, nothing more is written.
    rig.fake.clearCalls();
    await rig.change(".adv-action", "pass_to_client");
    expect(rig.fake.count(cmd)).toBe(0);
    expect(rig.fake.count("save_tool_config")).toBe(1);
  });

  it("ends the rule sequence quietly at the first failure", async () => {
    rig.fake.error("ensure_opencode_passthrough_rule", "command ensure_opencode_passthrough_rule is not available yet");
    await open("opencode");
    await rig.change(".adv-action", "pass_to_client");
    expect(rig.fake.callsOf("ensure_opencode_passthrough_rule")).toEqual([{ tool: "bash" }]);
    expect(rig.toasts()).toEqual([]);
  });

  it("writes no rules for other tools", async () => {
    await open("claude");
    await rig.change(".adv-action", "pass_to_client");
    expect(rig.fake.names().filter((n) => n.startsWith("ensure_"))).toEqual([]);
  });
});

describe("after the tab has gone", () => {
  it("drops late replies and tells nothing", async () => {
    await mountWith([hookRow("Codex"), hookRow("Claude Code", { installed: true })]);
    rig.fake.later("install_hook").later("launch_tool_for_project");
    await rig.click(card("codex").querySelector<HTMLElement>(".tool-connect")!);
    await rig.click(card("claude").querySelector<HTMLElement>(".tool-launch")!);
    await rig.tab("logs");
    act(() => {
      rig.fake.deferred("install_hook")[0].reject("denied");
      rig.fake.deferred("launch_tool_for_project")[0].reject("missing_tmux");
    });
    await rig.flush();
    expect(rig.toasts()).toEqual([]);
  });
});
