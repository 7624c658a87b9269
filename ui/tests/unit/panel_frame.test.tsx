import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { AvatarImage } from "../../src/panel/frame/Avatar";
import { startsDrag } from "../../src/panel/frame/drag";
import { TAB_VIEWS } from "../../src/panel/frame/tab_views";
import type { TabProps } from "../../src/panel/frame/tabs";
import { setLanguage } from "../../src/i18n";
import { FakeBridge, settle } from "../fakes/fake_bridge";
import { ACCOUNT_BOUND, ACCOUNT_UNBOUND, AVATAR_PATH, UPDATE_INFO } from "../fixtures/panel";
import { PanelRig } from "./panel_rig";

let rig: PanelRig;
afterEach(() => rig.dispose());

describe("frame", () => {
  beforeEach(async () => {
    rig = new PanelRig();
    await rig.mount();
  });

  it("lists the tabs, then the account button, and starts on AI Assistants", async () => {
    expect(rig.$$(".sidebar-tab").map((b) => [b.dataset.tab, b.textContent])).toEqual([
      ["aiTools", "AI Assistants"],
      ["tandri", "Connect to iPhone"],
      ["zededu", "Zededu"],
      ["logs", "Logs"],
      ["settings", "Settings"],
    ]);
    const card = rig.$(".sidebar-card")!;
    expect([...card.children].map((c) => c.className)).toEqual(["sidebar-tabs", "sidebar-separator", "account-button"]);
    expect(rig.text(".panel-title")).toBe("AI Assistants");
    expect(rig.$(".sidebar-tab.selected")!.dataset.tab).toBe("aiTools");

    await rig.tab("logs");
    expect(rig.text(".panel-title")).toBe("Logs");
    await rig.click(".account-button");
    expect(rig.text(".panel-title")).toBe("Account");
    expect(rig.$(".sidebar-tab.selected")).toBeNull();
    expect(rig.$(".account-button.selected")).not.toBeNull();

    act(() => setLanguage("zh"));
    expect(rig.text(".panel-title")).toBe("账户");
  });

  it("keeps a tab's work only while it is selected", async () => {
    expect(rig.fake.count("detect_tools")).toBe(1);
    await rig.tab("tandri");
    expect(rig.fake.count("current_runtime_status")).toBe(1);
    await rig.advance(2000);
    expect(rig.fake.count("current_runtime_status")).toBe(2);

    await rig.tab("settings");
    const polls = rig.fake.names().length;
    await rig.advance(20_000);
    await rig.fire("runtime:status", { ble_state: "connected" });
    await rig.fire("tool-config:changed");
    expect(rig.fake.names().length).toBe(polls);
    expect(rig.clock.pending()).toBe(0);

    // Selected again, each starts afresh.
    await rig.tab("aiTools");
    expect(rig.fake.count("detect_tools")).toBe(2);
    expect(rig.fake.count("get_tool_configs")).toBe(2);
  });
});

describe("window drag", () => {
  const el = (html: string, pick = "#t") => {
    const box = document.createElement("div");
    box.innerHTML = html;
    return box.querySelector(pick);
  };
  it.each([
    ["the header", "<h1 id=t>Logs</h1>", true],
    ["an icon in a tab button", '<button><svg id="t"></svg></button>', false],
    ["a text field", '<input id="t">', false],
    ["a text area", '<textarea id="t"></textarea>', false],
    ["a selection list", '<select id="t"></select>', false],
    ["a link", '<a href="#"><span id="t">x</span></a>', false],
    ["a plain line in a card", '<div><span id="t">x</span></div>', true],
  ])("%s: %s", (_what, html, drags) => {
    expect(startsDrag(el(html))).toBe(drags);
  });

  it("starts from the sidebar and the header on the left button only", async () => {
    rig = new PanelRig();
    await rig.mount();
    const press = (sel: string, button = 0) =>
      act(() => void rig.$(sel)!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button })));
    press(".panel-title");
    press(".sidebar-card");
    press(".sidebar-card", 2);
    press(".sidebar-tab");
    press(".account-name");
    press(".tool-card, .tools-detecting");
    await rig.flush();
    expect(rig.fake.count("host.start_dragging")).toBe(2);
  });
});

describe("account button", () => {
  it.each([
    [ACCOUNT_BOUND, "Mia", "Logged in", true],
    [{ ...ACCOUNT_BOUND, nickname: "" }, "Set nickname", "Complete profile", true],
    [{ ...ACCOUNT_BOUND, nickname: null }, "Set nickname", "Complete profile", true],
    [ACCOUNT_UNBOUND, "Not logged in", "Log in / Sign up", false],
  ])("%j shows %s / %s", async (status, name, second, green) => {
    rig = new PanelRig();
    rig.fake.value("account_status", status);
    await rig.mount();
    expect(rig.text(".account-name")).toBe(name);
    expect(rig.text(".account-second")).toBe(second);
    expect(rig.$(".account-dot")!.classList.contains("bound")).toBe(green);
  });

  it("reads again on focus, keeps the summary on failure, and drops answers overtaken or late", async () => {
    rig = new PanelRig();
    await rig.mount();
    expect(rig.fake.count("account_status")).toBe(1);
    await rig.fire("window:focus", false);
    expect(rig.fake.count("account_status")).toBe(1);

    rig.fake.error("account_status", "command account_status is not available yet");
    await rig.fire("window:focus", true);
    expect(rig.fake.count("account_status")).toBe(2);
    expect(rig.text(".account-name")).toBe("Mia");

    // An older read answering last does not undo a newer one.
    rig.fake.later("account_status");
    await rig.fire("window:focus", true);
    await rig.fire("window:focus", true);
    const [older, newer] = rig.fake.deferred("account_status");
    newer.resolve({ ...ACCOUNT_BOUND, nickname: "Mia 2" });
    await rig.flush();
    older.resolve(ACCOUNT_UNBOUND);
    await rig.flush();
    expect(rig.text(".account-name")).toBe("Mia 2");

    // An answer after the panel has gone changes nothing and breaks nothing.
    await rig.fire("window:focus", true);
    rig.unmount();
    rig.fake.deferred("account_status")[0].resolve(ACCOUNT_UNBOUND);
    await rig.flush();
  });

  it("takes the account view's reported status, or reads one when it has none", async () => {
    let props: TabProps | null = null;
    const real = TAB_VIEWS.account;
    TAB_VIEWS.account = (p: TabProps) => {
      props = p;
      return <div class="probe" />;
    };
    try {
      rig = new PanelRig();
      await rig.mount();
      await rig.click(".account-button");
      rig.fake.later("account_status");
      act(() => props!.accountChanged({ ...ACCOUNT_BOUND, nickname: "Neo" }));
      expect(rig.text(".account-name")).toBe("Neo");
      expect(rig.fake.count("account_status")).toBe(1);
      act(() => props!.accountChanged());
      await rig.flush();
      expect(rig.fake.count("account_status")).toBe(2);
      rig.fake.deferred("account_status")[0].resolve(ACCOUNT_UNBOUND);
      await rig.flush();
      expect(rig.text(".account-name")).toBe("Not logged in");
      act(() => props!.selectTab("tandri"));
      expect(rig.text(".panel-title")).toBe("Connect to iPhone");
    } finally {
      TAB_VIEWS.account = real;
    }
  });
});

describe("avatar", () => {
  let fake: FakeBridge;
  let root: HTMLElement;
  let undo: () => void;
  beforeEach(() => {
    fake = new FakeBridge({ avatar_cached_path: AVATAR_PATH, "host.file_url": "nimbet-file://localhost/cache/a.png" });
    undo = fake.install();
    root = document.createElement("div");
    rig = { dispose: () => undefined } as unknown as PanelRig;
  });
  afterEach(() => {
    act(() => render(null, root));
    undo();
  });
  const show = async (url: string | null) => {
    act(() => render(<AvatarImage url={url} size={30} />, root));
    await act(async () => settle(20));
    return root.querySelector("img")?.getAttribute("src") ?? null;
  };

  it.each<[string | null, string | null, string[]]>([
    [null, null, []],
    ["", null, []],
    ["data:image/png;base64,AAAA", "data:image/png;base64,AAAA", []],
    ["nimbet-file://localhost/x.png", "nimbet-file://localhost/x.png", []],
    ["https://cdn.example/a.png", "nimbet-file://localhost/cache/a.png", ["avatar_cached_path", "host.file_url"]],
    ["HTTP://cdn.example/a.png", "nimbet-file://localhost/cache/a.png", ["avatar_cached_path", "host.file_url"]],
  ])("%j shows %j", async (url, src, calls) => {
    expect(await show(url)).toBe(src);
    expect(fake.names()).toEqual(calls);
    if (src === null) {
      expect(root.querySelector(".avatar-empty svg")!.getAttribute("width")).toBe("17");
    }
  });

  it("falls back to the address when the cache or the file URL fails, and to the circle when it does not load", async () => {
    fake.error("avatar_cached_path", "download failed: 404");
    expect(await show("https://cdn.example/a.png")).toBe("https://cdn.example/a.png");
    fake.value("avatar_cached_path", AVATAR_PATH).error("host.file_url", "outside the served folders");
    expect(await show("https://cdn.example/b.png")).toBe("https://cdn.example/b.png");
    act(() => void root.querySelector("img")!.dispatchEvent(new Event("error")));
    expect(root.querySelector("img")).toBeNull();
    expect(root.querySelector(".avatar-empty")).not.toBeNull();
  });

  it("ignores a cache answer for an address no longer shown", async () => {
    fake.later("avatar_cached_path");
    await show("https://cdn.example/old.png");
    await show("https://cdn.example/new.png");
    const [old, neu] = fake.deferred("avatar_cached_path");
    fake.value("host.file_url", "nimbet-file://localhost/cache/new.png");
    neu.resolve("/cache/new.png");
    await act(async () => settle(20));
    fake.value("host.file_url", "nimbet-file://localhost/cache/old.png");
    old.resolve("/cache/old.png");
    await act(async () => settle(20));
    expect(root.querySelector("img")!.getAttribute("src")).toBe("nimbet-file://localhost/cache/new.png");
  });
});

describe("geometry", () => {
  beforeEach(async () => {
    rig = new PanelRig();
    rig.fake.value("host.inner_size", { width: 1920, height: 1200 }).value("host.outer_position", { x: 100, y: 60 });
  });

  it.each([
    [2, { width: 960, height: 600, x: 50, y: 30 }],
    [1.5, { width: 1280, height: 800, x: 100 / 1.5, y: 40 }],
    [0, { width: 1920, height: 1200, x: 100, y: 60 }],
  ])("moving for 2 s saves once, 500 ms after the last move, at scale %s", async (scale, saved) => {
    rig.fake.value("host.scale_factor", scale);
    await rig.mount();
    for (let t = 0; t < 2000; t += 50) {
      await rig.fire(t % 200 === 0 ? "window:resized" : "window:moved", { x: t, y: 0 });
      await rig.advance(50, 50);
    }
    await rig.advance(449, 449);
    expect(rig.fake.count("save_panel_geometry")).toBe(0);
    await rig.advance(1, 1);
    expect(rig.fake.callsOf("save_panel_geometry")).toEqual([saved]);
  });

  it("fails silently and saves again at the next move", async () => {
    rig.fake.value("host.scale_factor", 1).error("save_panel_geometry", "command save_panel_geometry is not available yet");
    await rig.mount();
    await rig.fire("window:moved", { x: 1, y: 1 });
    await rig.advance(500);
    expect(rig.toasts()).toEqual([]);
    await rig.fire("window:resized", { width: 1, height: 1 });
    await rig.advance(500);
    expect(rig.fake.count("save_panel_geometry")).toBe(2);
  });
});

describe("update check", () => {
  it.each<[string, string | null, unknown, string | null]>([
    ["checked today", "2026-03-01", UPDATE_INFO, null],
    ["never checked", null, UPDATE_INFO, "Current version 0.1.0, latest version 0.2.0\n\nWhat's new:\nFaster pet"],
    ["checked yesterday", "2026-02-28", { ...UPDATE_INFO, release_notes: "  \n " }, "Current version 0.1.0, latest version 0.2.0"],
    ["notes null", null, { ...UPDATE_INFO, release_notes: null }, "Current version 0.1.0, latest version 0.2.0"],
    ["no update", null, { ...UPDATE_INFO, update_available: false }, null],
  ])("%s", async (_what, stored, info, description) => {
    rig = new PanelRig({ checkedToday: false });
    if (stored) localStorage.setItem("nimbet:lastUpdateCheckDate", stored);
    let storedAtCall: string | null = null;
    rig.fake.answerWith("check_app_update", () => {
      storedAtCall = localStorage.getItem("nimbet:lastUpdateCheckDate");
      return info;
    });
    await rig.mount();
    expect(rig.fake.count("check_app_update")).toBe(stored === "2026-03-01" ? 0 : 1);
    if (stored !== "2026-03-01") expect(storedAtCall).toBe("2026-03-01");
    const toasts = rig.toasts();
    if (description === null) {
      expect(toasts).toEqual([]);
      return;
    }
    expect(toasts).toHaveLength(1);
    expect(toasts[0]).toMatchObject({ title: "New version available", description, tone: "info", duration: 0 });
    expect(toasts[0].action!.label).toBe("Open website");
    await rig.runAction(toasts[0]);
    expect(rig.fake.callsOf("open_update_website")).toEqual([{ url: "https://nimbet.example/download" }]);
  });

  it("does not repeat a failed check that day, and checks again the next day", async () => {
    rig = new PanelRig({ checkedToday: false });
    rig.fake.error("check_app_update", "command check_app_update is not available yet");
    await rig.mount();
    rig.unmount();
    await rig.mount();
    expect(rig.fake.count("check_app_update")).toBe(1);
    expect(rig.toasts()).toEqual([]);
    rig.unmount();
    await rig.advance(24 * 3600 * 1000, 24 * 3600 * 1000);
    rig.fake.value("check_app_update", UPDATE_INFO);
    await rig.mount();
    expect(rig.fake.count("check_app_update")).toBe(2);
    expect(localStorage.getItem("nimbet:lastUpdateCheckDate")).toBe("2026-03-02");
    expect(rig.toasts()).toHaveLength(1);
  });
});
