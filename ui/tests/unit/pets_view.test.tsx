import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { setLanguage } from "../../src/i18n";
import { PetsView } from "../../src/panel/pets/PetsView";
import { FakeBridge } from "../fakes/fake_bridge";
import { PanelRig } from "./tab_rig";

// 21 pets: p01 "Momo" by Lin at 8 fps; every third without fps, every fourth without author,
// every fifth built in (not installed).
function library(n = 21): unknown[] {
  return Array.from({ length: n }, (_, i) => {
    const id = `p${String(i + 1).padStart(2, "0")}`;
    const meta: Record<string, unknown> = { id, displayName: i === 0 ? "Momo" : `Pet ${i + 1}`, frameWidth: 192, frameHeight: 208 };
    if (i % 3 !== 2) meta.fps = i === 0 ? 8 : 6;
    if (i % 4 !== 3) meta.author = i === 0 ? "Lin" : `Maker ${i + 1}`;
    return { meta, installed: i % 5 !== 4, source: "local" };
  });
}

const PET_SETTINGS = { bubble_level: "compact", show_source_badge: true, single_window_focus: true, desktop_pet_hidden: false };

function petAnswers(): Record<string, unknown> {
  return {
    zededu_get_active: "p01",
    get_pet_settings: PET_SETTINGS,
    save_pet_settings: null,
    zededu_set_active: null,
    zededu_uninstall: null,
    get_tool_configs: { tools: {} },
    account_status: { bound: true, device_uuid: "d-1", nickname: "Mia", avatar_url: null },
  };
}

let rig: PanelRig;
let pets: unknown[];
let needAccount: ReturnType<typeof vi.fn>;

beforeEach(() => {
  rig = new PanelRig(new FakeBridge(petAnswers()));
  pets = library();
  needAccount = vi.fn();
  rig.fake.answerWith("zededu_list", () => structuredClone(pets));
  rig.fake.answerWith("zededu_spritesheet_url", (a) => `/home/u/.local/share/com.nimbet.desktop/pets/${a.id}/spritesheet.webp`);
  rig.fake.answerWith("host.file_url", (a) => `nimbet-file://localhost${a.path}`);
});
afterEach(() => rig.dispose());

const mount = () => rig.mount(<PetsView onNeedAccount={needAccount} />);
const cards = () => rig.$$(".pet-card");
const card = (id: string) => rig.$(`.pet-card[data-pet-id="${id}"]`)!;
// Width and height of a preview at scale 0.35, to 0.1 px.
const previewSize = (id: string) => {
  const s = card(id).querySelector(".sprite") as HTMLElement;
  return [s.style.width, s.style.height].map((v) => Math.round(parseFloat(v) * 10) / 10);
};
const ids = () => cards().map((c) => c.dataset.petId);

describe("loading", () => {
  it("asks for the list and the active pet together, then each sheet in turn", async () => {
    rig.fake.later("zededu_list").later("zededu_get_active").later("zededu_spritesheet_url");
    await mount();
    expect(rig.fake.names("get_pet_settings", "get_tool_configs")).toEqual(["zededu_list", "zededu_get_active"]);
    rig.fake.deferred("zededu_list")[0].resolve(library(3));
    rig.fake.deferred("zededu_get_active")[0].resolve("p01");
    await rig.flush();
    for (const id of ["p01", "p02", "p03"]) {
      const waiting = rig.fake.deferred("zededu_spritesheet_url");
      expect(waiting.map((d) => d.call.args)).toEqual([{ id }]);
      if (id === "p02") waiting[0].reject("Spritesheet not found for pet: p02");
      else waiting[0].resolve(`/data/pets/${id}/spritesheet.webp`);
      await rig.flush();
    }
    expect(rig.fake.callsOf("host.file_url")).toEqual([{ path: "/data/pets/p01/spritesheet.webp" }, { path: "/data/pets/p03/spritesheet.webp" }]);
    expect(cards().map((c) => c.querySelector(".sprite") !== null)).toEqual([true, false, true]);
    expect((card("p01").querySelector(".sprite") as HTMLElement).style.backgroundImage).toContain(
      "nimbet-file://localhost/data/pets/p01/spritesheet.webp?pet=p01&v=",
    );
  });

  it.each(["zededu_list", "zededu_get_active"])("tells a failure of %s once", async (cmd) => {
    rig.fake.error(cmd, `command ${cmd} is not available yet`);
    await mount();
    expect(rig.text(".pets-error")).toBe("Could not load account status. Please try again later.");
    expect(rig.toasts()).toMatchObject([{ title: "Could not load account status. Please try again later.", tone: "error" }]);
    expect(rig.text(".pets-empty")).toBe("No pets available.");
  });
});

describe("settings row", () => {
  it("offers the states in order and fills the chosen one with its colour", async () => {
    await mount();
    const chips = rig.$$(".pets-setting")[0].querySelectorAll<HTMLElement>(".chip");
    expect([...chips].map((c) => c.textContent)).toEqual([
      "Idle", "Working", "Done", "Thinking", "Error", "Approval Needed", "Juggling", "Compacting", "Offline",
    ]);
    await rig.click(chips[1]);
    const chosen = rig.$(".pets-setting .chip.chosen")!;
    expect(chosen.textContent).toBe("Working");
    expect(chosen.style.background).toBe("rgb(255, 159, 10)");
    expect((card("p01").querySelector(".state-dot") as HTMLElement).style.background).toBe("rgb(255, 159, 10)");
  });

  it.each<[string, number, string]>([
    ["minimal", 0, "Working"],
    ["compact", 1, "Working — Bash"],
    ["detailed", 2, "Working — Bash git status"],
  ])("choosing %s saves it, then tells the pet window", async (level, index, sample) => {
    if (level === "compact") rig.fake.value("get_pet_settings", { ...PET_SETTINGS, bubble_level: "minimal" });
    await mount();
    await rig.click(rig.$$(".pets-setting")[1].querySelectorAll<HTMLElement>(".chip")[index]);
    expect(rig.text(".pet-card .sample-text")).toBe(sample);
    expect(rig.fake.callsOf("save_pet_settings")).toEqual([{ bubbleLevel: level, showSourceBadge: true }]);
    expect(rig.emitted()).toEqual([["settings:bubble-level", level]]);
  });

  it("switches the badge, and a failed save emits nothing", async () => {
    await mount();
    expect(card("p01").querySelector(".tool-badge")!.textContent).toBe("Cld");
    expect(rig.text(".pets-switch-label")).toBe("Show");
    await rig.click(".pets-setting .switch");
    expect(rig.fake.callsOf("save_pet_settings")).toEqual([{ bubbleLevel: "compact", showSourceBadge: false }]);
    expect(rig.emitted()).toEqual([["settings:show-source-badge", false]]);
    expect(card("p01").querySelector(".tool-badge")).toBeNull();
    expect(rig.text(".pets-switch-label")).toBe("Hide");

    rig.fake.error("save_pet_settings", "save pet settings: disk full");
    await rig.click(".pets-setting .switch");
    await rig.click(rig.$$(".pets-setting")[1].querySelectorAll<HTMLElement>(".chip")[2]);
    expect(rig.emitted()).toHaveLength(1);
    expect(rig.toasts()).toEqual([]);
    expect(rig.text(".pets-switch-label")).toBe("Show");
  });

  it("starts from the stored settings, or the defaults when they cannot be read", async () => {
    rig.fake.value("get_pet_settings", { ...PET_SETTINGS, bubble_level: "detailed", show_source_badge: false });
    await mount();
    expect(rig.text(".pet-card .sample-text")).toBe("Working — Bash git status");
    expect(rig.text(".pets-switch-label")).toBe("Hide");
    await rig.unmount();
    rig.fake.error("get_pet_settings", "command get_pet_settings is not available yet");
    await mount();
    expect(rig.text(".pet-card .sample-text")).toBe("Working — Bash");
    expect(rig.text(".pets-switch-label")).toBe("Show");
  });
});

describe("grid", () => {
  it("shows 10 pets a page in list order, with name, author and the active card", async () => {
    await mount();
    expect(ids()).toEqual(["p01", "p02", "p03", "p04", "p05", "p06", "p07", "p08", "p09", "p10"]);
    expect(card("p01").querySelector(".pet-name")!.textContent).toBe("Momo");
    expect(card("p01").querySelector(".pet-author")!.textContent).toBe("by Lin");
    expect(card("p04").querySelector(".pet-author")).toBeNull();
    expect(rig.$$(".pet-card.active").map((c) => c.dataset.petId)).toEqual(["p01"]);
    expect(card("p01").querySelector(".pet-card-dot")).not.toBeNull();
    expect(previewSize("p02")).toEqual([67.2, 72.8]);
  });

  it("writes the author in Chinese", async () => {
    setLanguage("zh");
    await mount();
    expect(card("p01").querySelector(".pet-author")!.textContent).toBe("作者 Lin");
    expect(rig.text(".pet-card .sample-text")).toBe("Working — Bash");
  });

  it("sizes a preview by the meta, 192 × 208 when absent", async () => {
    pets = [{ meta: { id: "big", displayName: "Big", frameWidth: 256, frameHeight: 256 }, installed: true }, { meta: { id: "plain" }, installed: true }];
    await mount();
    expect(previewSize("big")).toEqual([89.6, 89.6]);
    expect(previewSize("plain")).toEqual([67.2, 72.8]);
    expect(card("plain").querySelector(".pet-name")!.textContent).toBe("plain");
  });

  // After one second of the idle row (6 frames): frames advanced at each rate.
  it.each<[string, string, number, number]>([
    ["the active pet at its fps", "p01", 8, 8 % 6],
    ["the active pet without fps at the state's rate", "p03", 0, 5],
    ["another pet at 3 frames per second", "p02", 3, 3],
    ["another pet without fps at 3 frames per second", "p06", 3, 3],
  ])("runs %s", async (_name, id, _fps, frame) => {
    rig.fake.value("zededu_get_active", id === "p03" ? "p03" : "p01");
    await mount();
    await rig.advance(1000);
    expect(card(id).querySelector(".sprite")!.getAttribute("data-frame")).toBe(String(frame));
  });

  it("shows outside text as text", async () => {
    pets = [{ meta: { id: "x", displayName: "<b>x</b>", author: "<img src=x onerror=alert(1)>" }, installed: true }];
    await mount();
    expect(card("x").querySelector(".pet-name")!.textContent).toBe("<b>x</b>");
    expect(card("x").querySelector(".pet-author")!.textContent).toBe("by <img src=x onerror=alert(1)>");
    expect(card("x").querySelector("b, img")).toBeNull();
  });
});

describe("choosing, removing, pages", () => {
  it.each<[string, (el: HTMLElement) => Promise<void>]>([
    ["a click", (el) => rig.click(el)],
    ["Enter", (el) => rig.key(el, "Enter")],
    ["Space", (el) => rig.key(el, " ")],
  ])("%s makes a pet active and tells the pet window", async (_name, press) => {
    await mount();
    await press(card("p02"));
    expect(rig.fake.callsOf("zededu_set_active")).toEqual([{ id: "p02" }]);
    expect(rig.$$(".pet-card.active").map((c) => c.dataset.petId)).toEqual(["p02"]);
    expect(rig.emitted()).toEqual([["pet:changed", "p02"]]);
  });

  it("changes nothing when choosing fails", async () => {
    rig.fake.error("zededu_set_active", "command zededu_set_active is not available yet");
    await mount();
    await rig.click(card("p02"));
    expect(rig.$$(".pet-card.active").map((c) => c.dataset.petId)).toEqual(["p01"]);
    expect(rig.emitted()).toEqual([]);
    expect(rig.toasts()).toEqual([]);
  });

  it("asks before removing, one card at a time, then reloads and tells the pet window", async () => {
    await mount();
    expect(card("p05").querySelector(".pet-remove")).toBeNull();
    await rig.click(card("p02").querySelector(".pet-remove")!);
    expect(rig.fake.count("zededu_set_active")).toBe(0);
    await rig.click(card("p03").querySelector(".pet-remove")!);
    expect(rig.$$(".pet-remove-confirm").map((b) => b.closest<HTMLElement>(".pet-card")!.dataset.petId)).toEqual(["p03"]);
    await rig.click(card("p03").querySelector(".pet-remove-cancel")!);
    expect(rig.$$(".pet-remove-confirm")).toEqual([]);

    await rig.click(card("p02").querySelector(".pet-remove")!);
    pets = pets.filter((p) => (p as { meta: { id: string } }).meta.id !== "p02");
    await rig.click(card("p02").querySelector(".pet-remove-confirm")!);
    expect(rig.fake.callsOf("zededu_uninstall")).toEqual([{ id: "p02" }]);
    expect(rig.fake.count("zededu_list")).toBe(2);
    expect(rig.emitted()).toEqual([["pet:changed", ""]]);
    expect(ids()[1]).toBe("p03");
    expect(rig.fake.count("zededu_set_active")).toBe(0);
  });

  it("tells a failed removal with the error's own text", async () => {
    rig.fake.error("zededu_uninstall", "同步删除宠物失败: 至少保留一个宠物");
    await mount();
    await rig.click(card("p01").querySelector(".pet-remove")!);
    await rig.click(card("p01").querySelector(".pet-remove-confirm")!);
    expect(rig.toasts()).toMatchObject([{ title: "同步删除宠物失败: 至少保留一个宠物", tone: "error" }]);
    expect(rig.text(".pets-error")).toBe("同步删除宠物失败: 至少保留一个宠物");
    expect(rig.emitted()).toEqual([]);
  });

  it("pages through 21 pets and stays within the pages when two are removed", async () => {
    await mount();
    const [prev, next] = rig.$$(".pager-button") as HTMLButtonElement[];
    expect(rig.text(".pager-label")).toBe("1 / 3");
    expect([prev.disabled, next.disabled]).toEqual([true, false]);
    await rig.click(next);
    await rig.click(next);
    expect(rig.text(".pager-label")).toBe("3 / 3");
    expect(ids()).toEqual(["p21"]);
    expect([prev.disabled, next.disabled]).toEqual([false, true]);

    const remove = async (id: string) => {
      pets = pets.filter((p) => (p as { meta: { id: string } }).meta.id !== id);
      await rig.click(card(id).querySelector(".pet-remove")!);
      await rig.click(card(id).querySelector(".pet-remove-confirm")!);
    };
    await remove("p21");
    expect(rig.text(".pager-label")).toBe("2 / 2");
    await remove("p19");
    expect(rig.text(".pager-label")).toBe("2 / 2");
    expect(ids()).toEqual(["p11", "p12", "p13", "p14", "p15", "p16", "p17", "p18", "p20"]);
  });

  it("shows no pager for 10 pets", async () => {
    pets = library(10);
    await mount();
    expect(rig.$(".pets-pager")).toBeNull();
  });
});

describe("download", () => {
  const install = async (url = "  https://zededu.example/pets/momo  ") => {
    await rig.type(".pets-address", url);
    await rig.click(".pets-install");
  };

  it("is disabled while the field is blank and while installing; Enter does the same", async () => {
    await mount();
    expect(rig.disabled(".pets-install")).toBe(true);
    await rig.type(".pets-address", "   ");
    await rig.key(".pets-address", "Enter");
    expect(rig.fake.count("account_status")).toBe(0);
    rig.fake.later("zededu_install");
    await rig.type(".pets-address", "https://zededu.example/p/1");
    expect(rig.disabled(".pets-install")).toBe(false);
    await rig.key(".pets-address", "Enter");
    expect(rig.fake.callsOf("zededu_install")).toEqual([{ url: "https://zededu.example/p/1" }]);
    expect(rig.disabled(".pets-install")).toBe(true);
    expect(rig.text(".pets-install")).toBe("…");
    await rig.key(".pets-address", "Enter");
    expect(rig.fake.count("zededu_install")).toBe(1);
  });

  it("sends a signed-out user to the account tab instead", async () => {
    rig.fake.value("account_status", { bound: false, device_uuid: null, nickname: null, avatar_url: null });
    await mount();
    await install();
    expect(rig.fake.count("zededu_install")).toBe(0);
    expect(needAccount).toHaveBeenCalledTimes(1);
    expect(rig.toasts()).toMatchObject([{ title: "Sign in to download pets", description: "You must sign in to download and sync pets", tone: "warning" }]);
  });

  it("shows each stage, then empties the field, reloads and tells of the new pet", async () => {
    rig.fake.error("account_status", "command account_status is not available yet");
    rig.fake.later("zededu_install");
    await mount();
    await install();
    const stage = () => rig.text(".pets-stage");
    expect(stage()).toBe("Resolving pet link...");
    expect(rig.fake.callsOf("zededu_install")).toEqual([{ url: "https://zededu.example/pets/momo" }]);
    const seen: (string | null)[] = [];
    for (const s of ["download", "sync", "bogus", "done"]) {
      await rig.fire("zededu:install-progress", s);
      seen.push(stage());
    }
    expect(seen).toEqual(["Downloading pet pack...", "Syncing pet...", null, "Pet downloaded"]);
    pets = [...pets, { meta: { id: "p22", displayName: "Kiki" }, installed: true }];
    rig.fake.value("zededu_get_active", "p22");
    rig.fake.deferred("zededu_install")[0].resolve({ meta: { id: "p22", displayName: "Kiki" }, installed: true });
    await rig.flush();
    expect((rig.$(".pets-address") as HTMLInputElement).value).toBe("");
    expect(rig.fake.count("zededu_list")).toBe(2);
    expect(rig.emitted()).toEqual([["pet:changed", "p22"]]);
    expect(rig.toasts()).toMatchObject([{ title: "Pet downloaded", description: "Kiki added to your pet library", tone: "success" }]);
    expect(rig.$(".pets-stage")).toBeNull();
    expect(rig.disabled(".pets-install")).toBe(true);
  });

  it("tells no pet window of a new pet that is not the active one", async () => {
    rig.fake.value("zededu_install", { meta: { id: "p01", displayName: "Momo" }, installed: true });
    rig.fake.value("zededu_get_active", "p02");
    await mount();
    await install();
    expect(rig.emitted()).toEqual([]);
    expect(rig.toasts()).toMatchObject([{ description: "Momo added to your pet library" }]);
  });

  it("shows a failure under the field and in a toast, until the next attempt", async () => {
    rig.fake.error("zededu_install", "download pet: HTTP 404 Not Found");
    await mount();
    await install();
    expect(rig.text(".pets-error")).toBe("download pet: HTTP 404 Not Found");
    expect(rig.toasts()).toMatchObject([{ title: "download pet: HTTP 404 Not Found", tone: "error" }]);
    expect((rig.$(".pets-address") as HTMLInputElement).value).toBe("  https://zededu.example/pets/momo  ");
    rig.fake.later("zededu_install");
    await rig.click(".pets-install");
    expect(rig.$(".pets-error")).toBeNull();
  });
});
