import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { setLanguage } from "../../src/i18n";
import { HIT_RECTS_MS } from "../../src/pet/pet_model";
import fixtures from "../fixtures/commands.json";
import { PetRig } from "./pet_rig";

let rig: PetRig;
beforeEach(() => {
  rig = new PetRig();
});
afterEach(() => rig.dispose());

const status = fixtures.current_runtime_status;
const change = (over: Record<string, unknown>) => ({ ...fixtures.state_change, ...over });
const item = (over: Record<string, unknown> = {}) => ({ ...fixtures.approval_snapshot.items[0], ...over });
const snapshot = (...items: unknown[]) => ({ total: items.length, items });
const terminal = (pid: number, cwd_short: string, state = "working") => ({
  session_id: `s${pid}`,
  source: "claude",
  state,
  cwd: `/home/u/${cwd_short}`,
  cwd_short,
  pid,
  terminal_app: "tmux",
  last_event_at: 1_700_000_000,
});

describe("start", () => {
  it("reads settings, state, approvals and the active pet, and traces the backfill", async () => {
    await rig.mount();
    // The backfill is a state like any other: approvals are fetched again after it.
    expect(rig.fake.names("debug_frontend_log", "set_pet_hit_rects", "host.file_url", "host.sprite_frame")).toEqual([
      "get_tool_configs",
      "get_pet_settings",
      "current_runtime_status",
      "approval_snapshot",
      "zededu_get_active",
      "approval_snapshot",
      "zededu_spritesheet_url",
    ]);
    expect(rig.fake.callsOf("zededu_spritesheet_url")).toEqual([{ id: "momo" }]);
    expect(rig.fake.callsOf("host.file_url")).toEqual([{ path: "/tmp/nimbet-test/pets/momo/spritesheet.webp" }]);
    expect(rig.fake.logLines()).toContain(
      "[NT_TRACE][desktop_ui:state_backfill] state=idle src=desktop cmd=- transport=none ble=disconnected relay=disconnected reason=no_ios_link msg_len=0 path=-",
    );
    expect(rig.fake.logLines()).toContain("mini fetchApprovals → 0 items");
    expect(rig.$(".sprite")!.style.backgroundImage).toBe(
      `url("nimbet-file://localhost/tmp/nimbet-test/pets/momo/spritesheet.webp?pet=momo&v=${rig.clock.now()}&w=768")`,
    );
    expect(rig.$(".bubble")).toBeNull();
  });

  it("shows no sprite while the pet library cannot answer, and keeps working", async () => {
    rig.fake.error("zededu_get_active", "command zededu_get_active is not available yet");
    await rig.mount();
    expect(rig.$(".sprite")).toBeNull();
    expect(rig.$(".pet-placeholder")).not.toBeNull();
    await rig.fire("state:change", change({ state: "working", tool: "Bash" }));
    expect(rig.text(".bubble-text")).toBe("Working — Bash");
  });

  it("drops a backfill that comes after a live state", async () => {
    rig.fake.later("current_runtime_status");
    await rig.mount();
    await rig.fire("state:change", change({ state: "working", tool: "Bash" }));
    rig.fake.deferred("current_runtime_status")[0].resolve(status);
    await rig.flush();
    expect(rig.text(".bubble-text")).toBe("Working — Bash");
  });
});

describe("active pet", () => {
  it("follows pet:changed, joins a query with &, removes the sprite without an id and keeps it on failure", async () => {
    await rig.mount();
    rig.fake.value("host.file_url", "nimbet-file://localhost/p/luna/sheet.webp?x=1");
    await rig.advance(5);
    await rig.fire("pet:changed", "luna & co");
    expect(rig.fake.callsOf("zededu_spritesheet_url").at(-1)).toEqual({ id: "luna & co" });
    const url = `nimbet-file://localhost/p/luna/sheet.webp?x=1&pet=luna%20%26%20co&v=${rig.clock.now()}&w=768`;
    expect(rig.$(".sprite")!.style.backgroundImage).toBe(`url("${url}")`);

    rig.fake.error("zededu_spritesheet_url", "Spritesheet not found for pet: gone");
    await rig.fire("pet:changed", "gone");
    expect(rig.$(".sprite")!.style.backgroundImage).toBe(`url("${url}")`);

    rig.fake.value("zededu_get_active", null);
    await rig.fire("pet:changed", "");
    expect(rig.$(".sprite")).toBeNull();
  });

  it("asks for the sheet at the width it is drawn in device pixels", async () => {
    Object.defineProperty(window, "devicePixelRatio", { value: 2, configurable: true });
    try {
      await rig.mount();
      expect(rig.$(".sprite")!.style.backgroundImage).toContain("&w=1536");
      expect(rig.$(".sprite")!.style.backgroundSize).toBe("768px auto");
    } finally {
      Object.defineProperty(window, "devicePixelRatio", { value: 1, configurable: true });
    }
  });

  it("lets the newest request win when replies cross", async () => {
    await rig.mount();
    rig.fake.later("zededu_spritesheet_url");
    await rig.fire("pet:changed", "a");
    await rig.fire("pet:changed", "b");
    const [a, b] = rig.fake.deferred("zededu_spritesheet_url");
    b.resolve("/pets/b.webp");
    await rig.flush();
    a.resolve("/pets/a.webp");
    await rig.flush();
    expect(rig.$(".sprite")!.style.backgroundImage).toContain("pet=b&");
  });
});

describe("window shape", () => {
  it("marks the page shaped exactly while the host says the window is shaped", async () => {
    await rig.mount();
    await rig.fire("window:shaped", true);
    expect(document.documentElement.classList.contains("shaped")).toBe(true);
    await rig.fire("window:shaped", false);
    expect(document.documentElement.classList.contains("shaped")).toBe(false);
  });

  it("tells the program the sprite's sheet and box while shaped, not its frames, and once that there is none when not", async () => {
    await rig.mount();
    const told = () => rig.fake.callsOf("host.sprite_frame");
    const drawn = () => rig.fake.callsOf("set_pet_hit_rects").at(-1)?.drawn as number[][] | undefined;
    // While a compositor runs the window hears once that no sprite shapes it (a page loaded
    // again may find the last one's there), and the sprite's box stands for it among the
    // drawn areas.
    await rig.advance(1000);
    expect(told()).toEqual([{}]);
    expect(drawn()).toEqual([[132, 168, 96, 104]]);
    rig.fake.clearCalls();
    await rig.fire("window:shaped", true);
    expect(drawn()).toEqual([]);
    const sheet = rig.$(".sprite")!.style.backgroundImage.replace(/^url\("(.*)"\)$/, "$1");
    expect(sheet).toContain("spritesheet.webp");
    const first = Number(rig.$(".sprite")!.dataset.frame);
    expect(told()).toEqual([{ sheet, box: [132, 168, 96, 104], frame: first }]);
    // Idle plays 6 frames of row 0 in 1100 ms, working row 2 from its first frame: the frames
    // change, the sheet and the box do not, and the program reads the frames from the paint.
    rig.fake.clearCalls();
    await rig.advance(1100 / 6 + 1);
    expect(Number(rig.$(".sprite")!.dataset.frame)).toBe((first + 1) % 6);
    await rig.fire("state:change", change({ state: "working" }));
    await rig.advance(1000);
    expect(told()).toEqual([]);
    rig.fake.clearCalls();
    await rig.fire("window:shaped", false);
    await rig.advance(1000);
    expect(told()).toEqual([{}]);
    expect(drawn()?.at(-1)).toEqual([132, 168, 96, 104]);
  });
});

describe("state bubble", () => {
  it.each([
    ["minimal", "Working"],
    ["compact", "Working — Bash"],
    ["detailed", "Working — Bash git status"],
  ])("%s level reads %j", async (level, want) => {
    await rig.mount();
    await rig.fire("settings:bubble-level", level);
    await rig.fire("state:change", change({ state: "working", tool: "Bash", detail: "git status" }));
    expect(rig.text(".bubble-text")).toBe(want);
  });

  it("builds the detailed text from whichever part is there, in the window's language", async () => {
    setLanguage("zh");
    await rig.mount();
    await rig.fire("state:change", change({ state: "working", tool: "Bash", detail: "git status" }));
    expect(rig.text(".bubble-text")).toBe("工作中 — Bash");
    setLanguage("en");
    await rig.fire("settings:bubble-level", "detailed");
    await rig.fire("state:change", change({ state: "working", tool: null, detail: "git status" }));
    expect(rig.text(".bubble-text")).toBe("Working — git status");
  });

  it("takes settings at start and from events, badge included", async () => {
    rig.fake.value("get_pet_settings", { bubble_level: "minimal", show_source_badge: false, single_window_focus: true, desktop_pet_hidden: false });
    await rig.mount();
    await rig.fire("state:change", change({ state: "thinking", tool: "Read", source: "claude" }));
    expect(rig.text(".bubble-text")).toBe("Thinking");
    expect(rig.$(".tool-badge")).toBeNull();
    await rig.fire("settings:show-source-badge", true);
    expect(rig.text(".tool-badge")).toBe("Cld");
    expect(rig.$(".tool-badge")!.title).toBe("Claude Code");
    await rig.fire("settings:bubble-level", "compact");
    expect(rig.text(".bubble-text")).toBe("Thinking — Read");
  });

  it("hides for idle and offline, shows done for 3000 ms without extending, and restarts after another state", async () => {
    await rig.mount();
    const shown = () => rig.$(".state-bubble") !== null;
    await rig.fire("state:change", change({ state: "working" }));
    expect(shown()).toBe(true);
    await rig.fire("state:change", change({ state: "offline" }));
    expect(shown()).toBe(false);
    await rig.fire("state:change", change({ state: "done" }));
    expect(shown()).toBe(true);
    await rig.advance(2000);
    await rig.fire("state:change", change({ state: "done" }));
    await rig.advance(999);
    expect(shown()).toBe(true);
    await rig.advance(1);
    expect(shown()).toBe(false);
    await rig.fire("state:change", change({ state: "working" }));
    await rig.fire("state:change", change({ state: "done" }));
    await rig.advance(2999);
    expect(shown()).toBe(true);
    await rig.fire("state:change", change({ state: "idle" }));
    expect(shown()).toBe(false);
  });

  it("traces each state and fetches approvals for every state but approval", async () => {
    await rig.mount();
    rig.fake.clearCalls();
    await rig.fire("state:change", change({ state: "working", tool: "Bash", detail: "ls 😀", path: null, cwd: "/w" }));
    await rig.fire("state:change", change({ state: "approval" }));
    expect(rig.fake.count("approval_snapshot")).toBe(1);
    expect(rig.fake.logLines()[0]).toBe(
      "[NT_TRACE][desktop_ui:state_change] state=working src=claude cmd=Bash transport=none ble=disconnected relay=disconnected reason=no_ios_link msg_len=4 path=/w",
    );
  });
});

describe("hover", () => {
  async function showCut() {
    rig.textLines = 6;
    await rig.mount();
    await rig.fire("settings:bubble-level", "detailed");
    await rig.fire("state:change", change({ state: "working", tool: "Bash", detail: "a long command" }));
  }
  const expanded = () => rig.$(".state-bubble")!.classList.contains("expanded");

  it("expands a cut text on hover, collapses 180 ms after leaving unless the mouse returns", async () => {
    await showCut();
    expect(rig.$(".state-bubble")!.classList.contains("cut")).toBe(true);
    await rig.hover(".state-bubble", "mouseenter");
    expect(expanded()).toBe(true);
    await rig.hover(".state-bubble", "mouseleave");
    await rig.advance(100);
    await rig.hover(".state-bubble", "mouseenter");
    await rig.advance(500);
    expect(expanded()).toBe(true);
    await rig.hover(".state-bubble", "mouseleave");
    await rig.advance(180);
    expect(expanded()).toBe(false);
  });

  it("does not expand a text that fits", async () => {
    await rig.mount();
    await rig.fire("state:change", change({ state: "working", tool: "Bash" }));
    await rig.hover(".state-bubble", "mouseenter");
    expect(expanded()).toBe(false);
  });

  it("probes the cursor every 120 ms and expands when it is inside, edges included", async () => {
    await showCut();
    rig.fake.value("host.outer_position", { x: 2000, y: 1000 }).value("host.scale_factor", 2);
    // The bubble's box is 70..290 × 100..156 in the page; the window starts at 1000, 500.
    rig.fake.value("get_global_mouse_position", { x: 1290, y: 656 });
    await rig.advance(120);
    expect(expanded()).toBe(true);
    rig.fake.value("get_global_mouse_position", { x: 1291, y: 656 });
    await rig.advance(120);
    await rig.advance(180);
    expect(expanded()).toBe(false);
    // The window's place is read once; its moves come as events.
    expect(rig.fake.count("host.outer_position")).toBe(1);
    expect(rig.fake.count("host.scale_factor")).toBe(1);
    await rig.fire("window:moved", { x: 2002, y: 1000 });
    await rig.advance(120);
    expect(expanded()).toBe(true);
    expect(rig.fake.count("host.outer_position")).toBe(1);
  });

  it("rests while the program says the cursor is off the window", async () => {
    await showCut();
    rig.fake.value("host.outer_position", { x: 2000, y: 1000 }).value("host.scale_factor", 2);
    rig.fake.value("get_global_mouse_position", { x: 1290, y: 656 });
    await rig.advance(120);
    expect(expanded()).toBe(true);
    // Leaving the window leaves the bubble: it collapses as after a probe outside it.
    await rig.fire("window:pointer-inside", false);
    const probes = rig.fake.count("get_global_mouse_position");
    await rig.advance(180);
    expect(expanded()).toBe(false);
    await rig.advance(2000);
    expect(rig.fake.count("get_global_mouse_position")).toBe(probes);
    await rig.fire("window:pointer-inside", true);
    await rig.advance(120);
    expect(rig.fake.count("get_global_mouse_position")).toBe(probes + 1);
    expect(expanded()).toBe(true);
  });

  it("stops probing when the bubble hides or an approval arrives", async () => {
    await showCut();
    // Each probe starts 120 ms after the previous one has finished.
    for (let i = 0; i < 3; i++) await rig.advance(120);
    expect(rig.fake.count("get_global_mouse_position")).toBe(3);
    await rig.fire("state:change", change({ state: "idle" }));
    await rig.advance(1000);
    expect(rig.fake.count("get_global_mouse_position")).toBe(3);
    await rig.fire("state:change", change({ state: "working", tool: "Bash" }));
    await rig.advance(120);
    expect(rig.fake.count("get_global_mouse_position")).toBe(4);
    rig.fake.value("approval_snapshot", snapshot(item()));
    await rig.fire("approval:update");
    await rig.advance(1000);
    expect(rig.fake.count("get_global_mouse_position")).toBe(4);
  });
});

describe("approval bubble", () => {
  it("shows the first request even while idle, counting down to 0", async () => {
    rig.fake.value("approval_snapshot", snapshot(item({ elapsed_secs: 3, timeout_secs: 6 }), item({ id: "tu-2" }), item({ id: "tu-3" })));
    await rig.mount();
    expect(rig.$(".approval-bubble")).not.toBeNull();
    expect(rig.text(".approval-tool")).toBe("Bash");
    expect(rig.text(".approval-detail")).toBe("rm -rf build");
    expect(rig.text(".approval-more")).toBe("+2");
    expect(rig.text(".tool-badge")).toBe("Cld");
    expect(rig.text(".approval-countdown")).toBe("3s");
    await rig.advance(1000);
    expect(rig.text(".approval-countdown")).toBe("2s");
    rig.fake.value("approval_snapshot", snapshot(item({ elapsed_secs: 45, timeout_secs: 30 })));
    await rig.fire("approval:update");
    expect(rig.text(".approval-countdown")).toBe("0s");
    expect(rig.$(".approval-more")).toBeNull();
    expect(rig.fake.logLines()).toContain("mini got approval:update event");
  });

  it("sends deny, allow and all, and fetches again after each", async () => {
    rig.fake.value("approval_snapshot", snapshot(item())).value("approval_resolve", true).value("approval_approve_all", ["tu-1"]);
    await rig.mount();
    const pills = () => rig.$$(".approval-buttons .pill");
    expect(pills().map((b) => b.title)).toEqual(["Deny", "Allow All", "Allow"]);
    expect(pills()[1].textContent).toBe("All");
    rig.fake.clearCalls();
    await rig.click(".pill-deny");
    await rig.click(".approval-buttons .pill:nth-child(2)");
    await rig.click(".approval-buttons .pill:nth-child(3)");
    expect(rig.fake.names("debug_frontend_log", "set_pet_hit_rects", "get_global_mouse_position", "host.outer_position", "host.scale_factor")).toEqual([
      "approval_resolve",
      "approval_snapshot",
      "approval_approve_all",
      "approval_snapshot",
      "approval_resolve",
      "approval_snapshot",
    ]);
    expect(rig.fake.callsOf("approval_resolve")).toEqual([
      { id: "tu-1", decision: "deny" },
      { id: "tu-1", decision: "allow" },
    ]);
  });

  it("offers Claude Code's question options, indexed among the shown ones", async () => {
    const ask = item({
      tool_name: "AskUserQuestion",
      tool_input: { questions: [{ question: "Ship it?", options: ["", "A", { label: "B" }] }] },
    });
    rig.fake.value("approval_snapshot", snapshot(ask));
    await rig.mount();
    expect(rig.text(".approval-detail")).toBe("Ship it?");
    expect(rig.$$(".pill-option").map((b) => b.textContent)).toEqual(["A", "B"]);
    expect(rig.$$(".pill-allow")).toHaveLength(0);
    await rig.click(".pill-option:nth-child(3)");
    expect(rig.fake.callsOf("approval_resolve")).toEqual([{ id: "tu-1", decision: "answer:1" }]);
  });

  it.each([
    ["cursor", { questions: [{ question: "Ship it?", options: ["Yes", "No"] }] }],
    ["claude", { questions: [] }],
  ])("gives %s %j the ordinary buttons", async (source, tool_input) => {
    rig.fake.value("approval_snapshot", snapshot(item({ source, tool_name: "AskUserQuestion", tool_input })));
    await rig.mount();
    expect(rig.$$(".pill-option")).toHaveLength(0);
    expect(rig.$$(".approval-buttons .pill").map((b) => b.title)).toEqual(["Deny", "Allow All", "Allow"]);
  });

  it("polls every 2000 ms while requests wait, and a failed fetch empties the list", async () => {
    rig.fake.value("approval_snapshot", snapshot(item()));
    await rig.mount();
    rig.fake.clearCalls();
    await rig.advance(4000);
    expect(rig.fake.count("approval_snapshot")).toBe(2);
    rig.fake.error("approval_snapshot", "approval queue is not initialized");
    await rig.advance(2000);
    expect(rig.$(".approval-bubble")).toBeNull();
    await rig.advance(10_000);
    expect(rig.fake.count("approval_snapshot")).toBe(3);
  });

  it("keeps the newest snapshot when replies cross", async () => {
    await rig.mount();
    rig.fake.later("approval_snapshot");
    await rig.fire("approval:update");
    await rig.fire("approval:update");
    const [older, newer] = rig.fake.deferred("approval_snapshot");
    newer.resolve(snapshot(item()));
    await rig.flush();
    older.resolve(snapshot());
    await rig.flush();
    expect(rig.$(".approval-bubble")).not.toBeNull();
  });
});

describe("clicks and drags", () => {
  it("a click focuses the terminal 280 ms later, and opens the panel when that fails", async () => {
    rig.fake.error("focus_terminal", "no active terminal");
    await rig.mount();
    rig.fake.clearCalls();
    await rig.clickPet(50);
    await rig.advance(279);
    expect(rig.fake.count("list_active_terminals")).toBe(0);
    await rig.advance(1);
    expect(rig.fake.names("debug_frontend_log", "set_pet_hit_rects")).toEqual(["list_active_terminals", "focus_terminal", "open_panel"]);
    expect(rig.fake.logLines()).toEqual([
      "pet mouseDown screen=500,400",
      "pet mouseUp screen=500,400 hasDown=true",
      "pet click check elapsed=50 dx=0 dy=0",
      "pet single-click → focus_terminal",
      "pet focus_terminal failed: no active terminal → open_panel",
    ]);
  });

  it("a click with two terminals opens the menu", async () => {
    rig.fake.value("list_active_terminals", [terminal(11, "app"), terminal(12, "api", "approval")]);
    await rig.mount();
    await rig.clickPet();
    await rig.advance(280);
    expect(rig.$(".pet-menu")).not.toBeNull();
    expect(rig.fake.logLines()).toContain("pet single-click → multiple terminals (2) → open_terminal_menu");
    expect(rig.fake.count("focus_terminal")).toBe(0);
  });

  it("clicks 200 ms apart open the panel once; 400 ms apart run the single click twice", async () => {
    await rig.mount();
    rig.fake.clearCalls();
    await rig.clickPet(50);
    await rig.advance(150);
    await rig.clickPet(50);
    await rig.advance(1000);
    expect(rig.fake.names("debug_frontend_log", "set_pet_hit_rects")).toEqual(["open_panel"]);
    expect(rig.fake.logLines()).toContain("pet double-click → open_panel");

    rig.fake.clearCalls();
    await rig.clickPet(50);
    await rig.advance(350);
    await rig.clickPet(50);
    await rig.advance(1000);
    expect(rig.fake.names("debug_frontend_log", "set_pet_hit_rects")).toEqual([
      "list_active_terminals",
      "focus_terminal",
      "list_active_terminals",
      "focus_terminal",
    ]);
  });

  it.each([
    [200, 0, false],
    [199, 4, true],
    [199, 5, false],
  ])("a press held %i ms and released %i px away is a click: %s", async (held, dx, isClick) => {
    await rig.mount();
    const pet = rig.$(".pet")!;
    await rig.mouse("mousedown", pet, 500, 400);
    await rig.advance(held);
    await rig.mouse("mouseup", pet, 500 + dx, 400 + dx);
    await rig.advance(300);
    expect(rig.fake.count("list_active_terminals")).toBe(isClick ? 1 : 0);
  });

  it("a move of 4 px hands the move to the window, then saves the position in logical pixels", async () => {
    rig.fake.value("host.outer_position", { x: 2400, y: 1300 }).value("host.scale_factor", 2);
    rig.fake.later("host.start_dragging");
    await rig.mount();
    const pet = rig.$(".pet")!;
    await rig.mouse("mousedown", pet, 500, 400);
    expect(pet.classList.contains("pressed")).toBe(true);
    await rig.mouse("mousemove", window, 503, 400);
    expect(rig.fake.count("host.start_dragging")).toBe(0);
    await rig.mouse("mousemove", window, 500, 404);
    await rig.mouse("mousemove", window, 520, 440);
    expect(rig.fake.count("host.start_dragging")).toBe(1);
    rig.fake.deferred("host.start_dragging")[0].resolve(null);
    await rig.flush();
    expect(rig.fake.callsOf("save_pet_position")).toEqual([{ x: 1200, y: 650 }]);
    expect(rig.fake.names().slice(-1)).toEqual(["pet_relinquish_focus"]);
    await rig.mouse("mouseup", pet, 500, 404);
    await rig.advance(300);
    expect(rig.fake.count("list_active_terminals")).toBe(0);
  });

  it("counts a scale factor of 0 as 1", async () => {
    rig.fake.value("host.outer_position", { x: 100, y: 50 }).value("host.scale_factor", 0);
    await rig.mount();
    await rig.mouse("mousedown", rig.$(".pet")!, 500, 400);
    await rig.mouse("mousemove", window, 510, 400);
    expect(rig.fake.callsOf("save_pet_position")).toEqual([{ x: 100, y: 50 }]);
  });
});

describe("menu", () => {
  async function openMenu(terminals: unknown[]) {
    rig.fake.value("list_active_terminals", terminals);
    await rig.mount();
    await rig.mouse("contextmenu", rig.$(".pet")!, 500, 400, 2);
  }
  const items = () => rig.$$(".menu-item").map((b) => b.textContent);

  it("opens right of the pet and widens the window by whole pixels", async () => {
    await openMenu([]);
    expect(rig.fake.callsOf("pet_expand_for_menu")).toEqual([{ extraWidth: 90, extraHeight: 0 }]);
    expect(rig.$(".menu-frame")!.style.left).toBe("238px");
    expect(items()).toEqual(["Open Main Window", "Open Active Terminal"]);
    expect(rig.$(".menu-sep")).toBeNull();
  });

  it("lists one terminal by its folder and several under a heading", async () => {
    await openMenu([terminal(7, "app")]);
    expect(items()).toEqual(["Open Main Window", "Open Active Terminalclaude · app"]);
    await rig.click(".menu-item:nth-of-type(2)");
    expect(rig.fake.callsOf("focus_terminal")).toEqual([{ source: "claude", sessionId: "s7" }]);
    rig.dispose();

    rig = new PetRig();
    await openMenu([terminal(11, "app"), terminal(12, "", "approval")]);
    expect(rig.text(".menu-heading")).toBe("Active Terminals");
    expect(items()).toEqual(["Open Main Window", "appclaude · working", "claudeclaude · approval"]);
  });

  it("focuses each row's own session, though hooks send every session as pid 0", async () => {
    const alpha = { ...terminal(0, "alpha"), session_id: "alpha" };
    const beta = { ...terminal(0, "beta"), source: "codex", session_id: "beta" };
    for (const [row, args] of [
      [2, { source: "claude", sessionId: "alpha" }],
      [3, { source: "codex", sessionId: "beta" }],
    ] as const) {
      rig.dispose();
      rig = new PetRig();
      await openMenu([alpha, beta]);
      await rig.click(`.menu-item:nth-of-type(${row})`);
      expect(rig.fake.callsOf("focus_terminal")).toEqual([args]);
      expect(rig.fake.count("focus_terminal_by_pid")).toBe(0);
    }
  });

  it("closes before an item's action, on the backdrop, and restores the window each time", async () => {
    rig.fake.later("open_panel");
    await openMenu([]);
    await rig.click(".menu-item");
    expect(rig.$(".pet-menu")).toBeNull();
    expect(rig.fake.names("debug_frontend_log", "set_pet_hit_rects").slice(-2)).toEqual(["pet_restore_size", "open_panel"]);

    await rig.mouse("contextmenu", rig.$(".pet")!, 500, 400, 2);
    expect(rig.$(".pet-menu")).not.toBeNull();
    await rig.mouse("contextmenu", rig.$(".pet")!, 500, 400, 2);
    expect(rig.fake.count("pet_expand_for_menu")).toBe(2);
    await rig.mouse("mousedown", rig.$(".menu-backdrop")!, 10, 10);
    expect(rig.$(".pet-menu")).toBeNull();
    expect(rig.fake.count("pet_restore_size")).toBe(2);
  });

  it("opens empty when the terminal list fails", async () => {
    rig.fake.error("list_active_terminals", "command list_active_terminals is not available yet");
    await rig.mount();
    await rig.mouse("contextmenu", rig.$(".pet")!, 500, 400, 2);
    expect(items()).toEqual(["Open Main Window", "Open Active Terminal"]);
  });
});

describe("hit areas", () => {
  const sent = () => rig.fake.callsOf("set_pet_hit_rects").map((a) => a.rects);
  const drawn = () => rig.fake.callsOf("set_pet_hit_rects").map((a) => a.drawn);

  it("are sent at start and on each change, for elements of positive size", async () => {
    await rig.mount();
    expect(sent()[0]).toEqual([[132, 168, 96, 104]]);
    // The placeholder is drawn as its box, and so is the sprite until the window is told its
    // frames (host.sprite_frame, while shaped).
    expect(drawn()[0]).toEqual([[132, 168, 96, 104]]);
    rig.fake.clearCalls();
    // Measured again now and then, sent only when they differ from what the program has.
    await rig.advance(3 * HIT_RECTS_MS);
    expect(sent()).toHaveLength(0);
    rig.fake.clearCalls();
    await rig.fire("state:change", change({ state: "working" }));
    expect(sent()[0]).toEqual([
      [70, 100, 220, 62],
      [132, 168, 96, 104],
    ]);
    rig.fake.clearCalls();
    await rig.mouse("contextmenu", rig.$(".pet")!, 500, 400, 2);
    expect(sent()[0]).toEqual([
      [70, 100, 220, 62],
      [132, 168, 96, 104],
      [0, 0, 360, 280],
      [238, 150, 204, 122],
    ]);
    // In the same message, what is drawn: the bubble, its tail narrowing to its tip and the
    // menu, not the backdrop that only catches clicks.
    expect(drawn()[0]).toEqual([
      [70, 100, 220, 56],
      [174, 156, 12, 2],
      [176, 158, 8, 2],
      [178, 160, 4, 2],
      [238, 150, 204, 122],
      [132, 168, 96, 104],
    ]);
  });

  it("follow the areas' sizes as they settle, without waiting for the next measure", async () => {
    const observers: { observed: Element[]; changed: () => void }[] = [];
    vi.stubGlobal(
      "ResizeObserver",
      class {
        observed: Element[] = [];
        constructor(readonly changed: () => void) {
          observers.push(this);
        }
        observe(el: Element) {
          this.observed.push(el);
        }
        disconnect() {
          this.observed = [];
        }
      },
    );
    try {
      await rig.mount();
      await rig.fire("state:change", change({ state: "working" }));
      const live = observers.filter((o) => o.observed.length > 0);
      expect(live).toHaveLength(1);
      for (const sel of [".pet-view", ".bubble-wrap", ".pet"]) {
        expect(live[0].observed.some((el) => el.matches(sel))).toBe(true);
      }
      rig.fake.clearCalls();
      // The bubble's text wraps onto a second line once its font is in.
      rig.boxes.push([".bubble-wrap", { left: 70, top: 84, width: 220, height: 78 }]);
      await act(() => live[0].changed());
      expect(sent()).toEqual([
        [
          [70, 84, 220, 78],
          [132, 168, 96, 104],
        ],
      ]);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("are sent again after a failed send and once the pet is shown again", async () => {
    rig.fake.error("set_pet_hit_rects", "mini window not found");
    await rig.mount();
    await rig.advance(HIT_RECTS_MS);
    expect(sent()).toHaveLength(2);
    rig.fake.value("set_pet_hit_rects", null);
    await rig.advance(HIT_RECTS_MS);
    await rig.advance(2 * HIT_RECTS_MS);
    expect(sent()).toHaveLength(3);
    // Hiding the pet empties the program's list.
    await rig.fire("settings:desktop-pet-hidden", false);
    expect(sent()).toHaveLength(4);
    expect(sent()[3]).toEqual([[132, 168, 96, 104]]);
  });

  it("stop with the view, and late replies change nothing", async () => {
    rig.fake.later("approval_snapshot");
    await rig.mount();
    rig.dispose();
    rig.fake.clearCalls();
    rig.fake.deferred("approval_snapshot")[0].resolve(snapshot(item()));
    rig.clock.advance(10_000);
    expect(rig.fake.calls).toEqual([]);
    rig = new PetRig();
  });
});
