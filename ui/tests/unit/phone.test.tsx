import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";

import { setLanguage } from "../../src/i18n";
import { cardLook, classify, reportedStatus, sinceText, type CardInput } from "../../src/panel/phone/link";
import { FOUND, PAIR_IDLE, PAIR_PENDING, runtimeStatus, savedDevice } from "../fixtures/panel";
import { PanelRig, START } from "./panel_rig";

let rig: PanelRig;
afterEach(() => rig.dispose());

const NOW_S = Math.floor(START / 1000);
const AUTO = savedDevice({ last_connected: NOW_S - 600 });
const MANUAL = savedDevice({ auto_connect: false, last_connected: NOW_S - 600 });

async function phone(answers: Record<string, unknown> = {}): Promise<PanelRig> {
  rig = new PanelRig();
  for (const [cmd, v] of Object.entries(answers)) rig.fake.value(cmd, v);
  await rig.mount();
  await rig.tab("tandri");
  return rig;
}

const label = () => rig.text(".link-label-text");
const button = () => rig.text(".link-button");
const toastLines = () => rig.toasts().map((t) => [t.title, t.description, t.tone]);

// The link reports a new state, by event and in the next polls.
async function report(state: string): Promise<void> {
  rig.fake.value("current_runtime_status", runtimeStatus(state));
  await rig.fire("runtime:status", runtimeStatus(state));
}

async function connectedThenDropped(): Promise<void> {
  await phone({ current_runtime_status: runtimeStatus("connected"), ble_status: "Connected", ble_saved_devices: [AUTO] });
  expect(label()).toBe("Connected");
  rig.fake.value("ble_status", "Disconnected");
  await report("disconnected");
}

describe("link status", () => {
  it.each([
    ["connected", "Connected"],
    ["connecting", "Reconnecting..."],
    ["handshaking", "Verifying..."],
    ["scanning", "Scanning..."],
    ["disconnected", "Disconnected"],
  ])("a reported %s shows %s", async (state, shown) => {
    await phone();
    await report(state);
    expect(label()).toBe(shown);
    await rig.fire("runtime:status", { ...runtimeStatus("disconnected"), ble_state: "bonding" });
    expect(label()).toBe(shown);
  });

  it("reads the status at once and 2000 ms after each answer, waiting for a slow one", async () => {
    await phone();
    expect(rig.fake.count("current_runtime_status")).toBe(1);
    rig.fake.later("current_runtime_status");
    await rig.advance(2000);
    expect(rig.fake.count("current_runtime_status")).toBe(2);
    await rig.advance(2000);
    expect(rig.fake.count("current_runtime_status")).toBe(2);
    act(() => rig.fake.deferred("current_runtime_status")[0].resolve(runtimeStatus("connected")));
    await rig.flush();
    expect(label()).toBe("Connected");
    await rig.advance(1900);
    expect(rig.fake.count("current_runtime_status")).toBe(2);
    await rig.advance(100);
    expect(rig.fake.count("current_runtime_status")).toBe(3);
  });

  it("reads saved devices and pairing at once and every 2000 ms; only the first load reads the status", async () => {
    await phone({ ble_saved_devices: [MANUAL] });
    expect(rig.fake.count("ble_saved_devices")).toBe(2);
    expect(rig.fake.count("ble_status")).toBe(1);
    expect(rig.fake.count("pair_status")).toBe(1);
    await rig.advance(6000);
    expect(rig.fake.count("ble_saved_devices")).toBe(5);
    expect(rig.fake.count("pair_status")).toBe(4);
    expect(rig.fake.count("ble_status")).toBe(1);
  });

  it("shows the pairing card when a poll finds a handshake waiting, and no poll hides it", async () => {
    await phone();
    expect(rig.$(".pairing-card")).toBeNull();
    rig.fake.value("pair_status", PAIR_PENDING);
    await rig.advance(2000);
    expect(rig.$(".pairing-card")).not.toBeNull();
    rig.fake.value("pair_status", PAIR_IDLE);
    await rig.advance(4000);
    rig.fake.error("pair_status", "command pair_status is not available yet");
    await rig.advance(2000);
    expect(rig.$(".pairing-card")).not.toBeNull();
  });

  it.each([
    ["a saved phone reconnects by itself", [AUTO], "Disconnected", true],
    ["no saved phone reconnects by itself", [MANUAL], "Disconnected", false],
    ["the link is being set up", [AUTO], "Connecting", false],
  ])("after the first load, retries when %s and the link is down", async (_what, saved, status, retries) => {
    await phone({ ble_saved_devices: saved, ble_status: status });
    expect(label()).toBe(retries ? "Retry in 5s" : "Disconnected");
  });

  it("stops every poll, retry and countdown when the tab is left", async () => {
    await phone({ ble_saved_devices: [AUTO] });
    expect(label()).toBe("Retry in 5s");
    await rig.click(".saved-scan");
    expect(rig.$(".scan-dialog")).toBeNull(); // busy: scanning is not offered
    await rig.tab("logs");
    expect(rig.clock.pending()).toBe(0);
    const calls = rig.fake.names().length;
    await rig.advance(12_000);
    await rig.fire("runtime:status", runtimeStatus("connected"));
    expect(rig.fake.names().length).toBe(calls);
  });
});

describe("retry", () => {
  it("counts down from 5 after a lost link, then connects with the countdown at 0", async () => {
    await connectedThenDropped();
    const seen: (string | null)[] = [label()];
    rig.fake.later("ble_connect");
    for (let i = 0; i < 4; i++) {
      await rig.advance(1000);
      seen.push(label());
    }
    expect(seen).toEqual(["Retry in 5s", "Retry in 4s", "Retry in 3s", "Retry in 2s", "Retry in 1s"]);
    expect(rig.fake.count("ble_connect")).toBe(0);
    await rig.advance(1000);
    expect(rig.fake.count("ble_connect")).toBe(1);
    expect([label(), button()]).toEqual(["Reconnecting...", "Cancel"]);
    expect(rig.$(".link-icon .link-countdown")).toBeNull();
    expect(rig.$(".link-label .spinner")).not.toBeNull();
    // The link is still down: a new countdown, without a message.
    act(() => rig.fake.deferred("ble_connect")[0].resolve("connected"));
    await rig.flush();
    expect(label()).toBe("Retry in 5s");
    expect(rig.toasts()).toEqual([]);
  });

  it.each<[string, string, string | undefined, string, boolean]>([
    ["handshake refused: account_mismatch", "Account mismatch, cannot connect", "Make sure your phone and desktop are signed in to the same account, then pair again.", "warning", false],
    ["ios_not_logged_in", "Phone not signed in", "Sign in to the same account on iOS first, then reconnect Bluetooth.", "warning", false],
    ["desktop_not_logged_in", "Desktop not signed in", "Sign in to the same account on desktop first, then reconnect Bluetooth.", "warning", false],
    ["no_account_usable_secret", "Pairing required", "This account has no usable Bluetooth pairing info. Enter the pairing code shown on your phone as prompted.", "error", true],
    ["no shared secret — start pairing first", "Pairing required", "This account has no usable Bluetooth pairing info. Enter the pairing code shown on your phone as prompted.", "error", true],
    ["command ble_connect is not available yet", "Bluetooth connection failed", "command ble_connect is not available yet", "error", true],
  ])("an automatic attempt failing with %j", async (err, title, description, tone, retried) => {
    await connectedThenDropped();
    rig.fake.error("ble_connect", err);
    await rig.advance(5000);
    expect(toastLines()).toEqual([[title, description, tone]]);
    expect(label()).toBe(retried ? "Retry in 5s" : "Disconnected");
    await rig.advance(5000);
    expect(rig.fake.count("ble_connect")).toBe(retried ? 2 : 1);
  });

  it("classes an empty error text without a description", () => {
    expect(classify("")).toEqual({ title: "bleState.connectFailedTitle", description: undefined, retried: true });
  });

  it("stops on Disconnect, and a later reported disconnect starts none", async () => {
    await phone({ current_runtime_status: runtimeStatus("connected"), ble_status: "Connected", ble_saved_devices: [AUTO] });
    rig.fake.later("ble_disconnect");
    await rig.click(".link-disconnect");
    expect([label(), button()]).toEqual(["Disconnecting...", "…"]);
    await rig.advance(5900);
    expect(label()).toBe("Disconnecting...");
    await report("disconnected");
    await rig.advance(100);
    expect([label(), button()]).toEqual(["Disconnected", "Reconnect Now"]);
    await rig.advance(10_000);
    expect(rig.fake.count("ble_connect")).toBe(0);
    // The late answer changes nothing.
    act(() => rig.fake.deferred("ble_disconnect")[0].resolve("disconnected"));
    await rig.flush();
    expect(label()).toBe("Disconnected");
  });

  it("counts down again after Cancel when a saved phone reconnects by itself", async () => {
    await connectedThenDropped();
    await rig.advance(2000);
    expect(label()).toBe("Retry in 3s");
    rig.fake.error("ble_disconnect", "not connected");
    await rig.click(".link-cancel");
    expect(rig.fake.count("ble_disconnect")).toBe(1);
    expect(label()).toBe("Retry in 5s");
  });
});

describe("buttons", () => {
  it("Connect opens the scan dialog and gives the status 800 ms", async () => {
    await phone({ ble_scan: [] });
    rig.fake.later("ble_status").later("ble_scan");
    await rig.click(".link-connect");
    expect(rig.$(".scan-dialog")).not.toBeNull();
    expect(label()).toBe("Scanning...");
    await rig.advance(800);
    expect(label()).toBe("Disconnected");
    await rig.advance(100);
    act(() => rig.fake.deferred("ble_status")[0].resolve("Connected"));
    await rig.flush();
    expect(label()).toBe("Disconnected");
    expect(rig.fake.callsOf("ble_scan")).toEqual([{ duration: 5 }]);
  });

  it.each<[string, string | null, string, [string, string | undefined, string][], string]>([
    ["connected", null, "Connected", [], "Connected"],
    ["incomplete", null, "Disconnected", [["Bluetooth connection incomplete", "Current status: Disconnected", "error"]], "Retry in 5s"],
    ["refused", "ios_not_logged_in", "Disconnected", [["Phone not signed in", "Sign in to the same account on iOS first, then reconnect Bluetooth.", "warning"]], "Disconnected"],
    ["failed", "GATT error 133", "Disconnected", [["Bluetooth connection failed", "GATT error 133", "error"]], "Retry in 5s"],
    ["still handshaking", "timeout", "Handshaking", [], "Verifying..."],
  ])("Reconnect Now: %s", async (_what, err, after, toasts, shown) => {
    // The first load cannot read the status, so no retry is running.
    rig = new PanelRig();
    const seq: (string | null)[] = [null, after];
    rig.fake.value("ble_saved_devices", [AUTO]).answerWith("ble_status", () => {
      const s = seq.length ? seq.shift()! : after;
      if (s === null) throw new Error("unavailable");
      return s;
    });
    // The link reports what the attempt came to, as the desktop program does.
    rig.fake.answerWith("ble_connect", () => {
      rig.fake.value("current_runtime_status", runtimeStatus(after.toLowerCase()));
      rig.fake.fire("runtime:status", runtimeStatus(after.toLowerCase()));
      if (err) throw new Error(err);
      return "connected";
    });
    await rig.mount();
    await rig.tab("tandri");
    expect([label(), button()]).toEqual(["Disconnected", "Reconnect Now"]);
    rig.fake.clearCalls();
    await rig.click(".link-reconnectNow");
    expect(rig.fake.names("ble_saved_devices", "pair_status", "current_runtime_status")).toEqual(["ble_connect", "ble_status"]);
    expect(toastLines()).toEqual(toasts);
    expect(label()).toBe(shown);
    // Connected, the list is read again.
    expect(rig.fake.count("ble_saved_devices")).toBe(after === "Connected" ? 1 : 0);
  });

  it("choosing a found device connects to it and tells an incomplete link without retrying", async () => {
    await phone({ ble_scan: FOUND });
    await rig.click(".link-connect");
    rig.fake.clearCalls();
    await rig.click(rig.$$(".found-device")[1]);
    expect(rig.$(".scan-dialog")).toBeNull();
    expect(rig.fake.callsOf("ble_connect_device")).toEqual([{ deviceId: "dev-2" }]);
    expect(toastLines()).toEqual([["Bluetooth connection incomplete", "Current status: Disconnected", "error"]]);
    await rig.advance(10_000);
    expect(label()).toBe("Disconnected");
    expect(rig.fake.count("ble_connect")).toBe(0);
  });

  it("choosing a found device that fails tells its class, and a connected one reloads the list", async () => {
    await phone({ ble_scan: FOUND });
    rig.fake.error("ble_connect_device", "Device not found — try scanning again");
    await rig.click(".link-connect");
    await rig.click(rig.$$(".found-device")[0]);
    expect(toastLines()).toEqual([["Bluetooth connection failed", "Device not found — try scanning again", "error"]]);

    rig.fake.value("ble_status", "Connected").answerWith("ble_connect_device", () => {
      rig.fake.value("current_runtime_status", runtimeStatus("connected"));
      rig.fake.fire("runtime:status", runtimeStatus("connected"));
      return null;
    });
    await rig.click(".link-connect");
    rig.fake.clearCalls();
    await rig.click(rig.$$(".found-device")[0]);
    expect(rig.fake.names("pair_status", "current_runtime_status")).toEqual(["ble_connect_device", "ble_status", "ble_saved_devices"]);
    expect(label()).toBe("Connected");
  });

  it("forgets a device and switches its reconnection, showing the new value only on success", async () => {
    await phone({ ble_saved_devices: [MANUAL] });
    const sw = () => rig.$(".device-switch")!;
    rig.fake.error("ble_set_auto_connect", "command ble_set_auto_connect is not available yet");
    await rig.click(".device-switch");
    expect(sw().getAttribute("aria-checked")).toBe("false");
    rig.fake.value("ble_set_auto_connect", null);
    await rig.click(".device-switch");
    expect(rig.fake.callsOf("ble_set_auto_connect").at(-1)).toEqual({ address: "AA:BB:CC:DD:EE:FF", enabled: true });
    expect(sw().getAttribute("aria-checked")).toBe("true");

    rig.fake.clearCalls();
    rig.fake.value("ble_saved_devices", []);
    await rig.click(".device-forget");
    expect(rig.fake.names("pair_status", "current_runtime_status")).toEqual(["ble_forget_device", "ble_saved_devices"]);
    expect(rig.fake.callsOf("ble_forget_device")).toEqual([{ address: "AA:BB:CC:DD:EE:FF" }]);
    expect(rig.text(".saved-empty")).toBe("No saved devices yet");
  });
});

describe("scan dialog", () => {
  it("shows found devices with the end of their address, and the second line as the scan goes", async () => {
    await phone();
    rig.fake.later("ble_scan").later("ble_status");
    await rig.click(".link-connect");
    const line = () => rig.text(".scan-second");
    expect([line(), rig.text(".scan-note"), rig.text(".scan-again")]).toEqual(["5s remaining", "Scanning...", "Scanning..."]);
    await rig.advance(1000);
    expect(line()).toBe("4s remaining");
    act(() => rig.fake.deferred("ble_scan")[0].resolve(FOUND));
    await rig.flush();
    expect(line()).toBe("Select a device to connect");
    expect(rig.$$(".found-device").map((d) => [d.querySelector(".found-name")!.textContent, d.querySelector(".found-address")!.textContent])).toEqual([
      ["Mia's iPhone", "DD:EE:FF"],
      ["iPhone 15 Pro Max of the design team", "44:55:66"],
    ]);
    expect(rig.text(".scan-again")).toBe("Scan Again");
  });

  it("lets only the newest scan change the list", async () => {
    await phone();
    rig.fake.later("ble_scan");
    await rig.click(".link-connect");
    await rig.click(".scan-back");
    await rig.click(".saved-scan");
    const [first, second] = rig.fake.deferred("ble_scan");
    act(() => first.resolve([FOUND[1]]));
    await rig.flush();
    expect(rig.$$(".found-device")).toHaveLength(0);
    expect(rig.text(".scan-note")).toBe("Scanning...");
    act(() => second.resolve([FOUND[0]]));
    await rig.flush();
    expect(rig.$$(".found-name").map((n) => n.textContent)).toEqual(["Mia's iPhone"]);
  });

  it("drops a late result once closed", async () => {
    await phone();
    rig.fake.later("ble_scan");
    await rig.click(".link-connect");
    await rig.advance(1000);
    await rig.click(".scan-backdrop");
    expect(rig.$(".scan-dialog")).toBeNull();
    expect(label()).toBe("Disconnected");
    act(() => rig.fake.deferred("ble_scan")[0].resolve(FOUND));
    await rig.flush();
    expect(rig.$(".scan-dialog")).toBeNull();
    // A click inside the dialog does not close it.
    await rig.click(".link-connect");
    await rig.click(".scan-title");
    expect(rig.$(".scan-dialog")).not.toBeNull();
  });

  it("ends a scan after 6000 ms as having found nothing", async () => {
    await phone();
    rig.fake.later("ble_scan");
    await rig.click(".link-connect");
    await rig.advance(5900);
    expect(rig.text(".scan-second")).toBe("0s remaining");
    await rig.advance(100);
    expect([rig.text(".scan-second"), rig.text(".scan-note"), rig.$(".scan-error")]).toEqual(["No devices found", "No devices found", null]);
  });

  it.each([
    ["once", ["Already connected or connecting", FOUND], null, 2],
    ["twice", ["Already connected or connecting", "Already connected or connecting"], "Already connected or connecting", 2],
    ["with another failure", ["BlueZ: adapter not powered"], "BlueZ: adapter not powered", 1],
  ] as const)("a scan refused as busy %s", async (_what, replies, error, scans) => {
    await phone();
    const queue: unknown[] = [...replies];
    rig.fake.answerWith("ble_scan", () => {
      const r = queue.shift();
      if (typeof r === "string") throw new Error(r);
      return r;
    });
    await rig.click(".link-connect");
    expect(rig.fake.count("ble_scan")).toBe(scans);
    expect(rig.fake.count("ble_disconnect")).toBe(scans - 1);
    if (error === null) {
      expect(rig.$$(".found-device")).toHaveLength(2);
    } else {
      expect([rig.text(".scan-second"), rig.text(".scan-error")]).toEqual(["Scan failed", error]);
    }
  });

  it("Scan Again drops the link first, whatever that answers", async () => {
    await phone({ ble_scan: [] });
    await rig.click(".link-connect");
    rig.fake.clearCalls();
    rig.fake.error("ble_disconnect", "not connected");
    await rig.click(".scan-again");
    expect(rig.fake.names("pair_status", "current_runtime_status", "ble_saved_devices")).toEqual(["ble_disconnect", "ble_scan"]);
  });
});

describe("main card", () => {
  const base: CardInput = { status: "Disconnected", disconnecting: false, connecting: false, retrying: false, countdown: 0, pairingShown: false, anyAuto: false };
  it.each<[string, Partial<CardInput>, [string, string, string, string, boolean]]>([
    ["disconnecting", { disconnecting: true, status: "Connected" }, ["Disconnecting...", "BLE Nordic UART", "muted", "cancel", true]],
    ["connected", { status: "Connected", retrying: true, countdown: 3 }, ["Connected", "BLE Nordic UART", "link", "disconnect", false]],
    ["counting down", { retrying: true, countdown: 3, status: "Scanning" }, ["Retry in 3s", "Auto-reconnect is enabled", "warning", "cancel", false]],
    ["scanning", { status: "Scanning" }, ["Scanning...", "Tap to scan for your Nimbet", "link", "cancel", false]],
    ["handshaking, card shown", { status: "Handshaking", pairingShown: true }, ["Awaiting Code", "Enter the 6-digit code shown on your iPhone.", "link", "cancel", false]],
    ["handshaking", { status: "Handshaking" }, ["Verifying...", "BLE Nordic UART", "link", "cancel", false]],
    ["retrying at 0", { retrying: true, anyAuto: true }, ["Reconnecting...", "Auto-reconnect is enabled", "warning", "cancel", false]],
    ["connecting", { connecting: true }, ["Reconnecting...", "Tap to scan for your Nimbet", "warning", "cancel", false]],
    ["down, phone saved", { anyAuto: true }, ["Disconnected", "Saved device ready for auto-reconnect", "muted", "reconnectNow", false]],
    ["down", {}, ["Disconnected", "Tap to scan for your Nimbet", "muted", "connect", false]],
  ])("%s", (_what, over, [lbl, line, tone, btn, busy]) => {
    const look = cardLook({ ...base, ...over });
    expect([look.label, look.second, look.tone, look.button, look.buttonBusy]).toEqual([lbl, line, tone, btn, busy]);
  });

  it.each([
    [0, ""],
    [NOW_S - 30, "Just now"],
    [NOW_S + 120, "Just now"],
    [NOW_S - 59 * 60, "59 min ago"],
    [NOW_S - 90 * 60, "1 hr ago"],
    [NOW_S - 3 * 86400, "3 day(s) ago"],
  ])("last connected at %d shows %j", (last, shown) => {
    expect(sinceText(last, START)).toBe(shown);
  });

  it("shows the saved devices with their times, and the chip on every card while connected", async () => {
    await phone({
      current_runtime_status: runtimeStatus("connected"),
      ble_saved_devices: [savedDevice({ last_connected: NOW_S - 90 * 60 }), savedDevice({ name: "iPad", address: "11:22", auto_connect: false, last_connected: 0 })],
    });
    expect(rig.$$(".device-card").map((c) => [c.querySelector(".device-name")!.textContent, c.querySelector(".device-chip")?.textContent, c.querySelector(".device-since")?.textContent])).toEqual([
      ["Mia's iPhone", "Connected", "1 hr ago"],
      ["iPad", "Connected", undefined],
    ]);
    expect(rig.text(".saved-line")).toBe("Auto-reconnect is enabled");
    act(() => setLanguage("zh"));
    expect(rig.text(".device-since")).toBe("1 小时前");
  });

  it("reads the reported state of a RuntimeStatus", () => {
    expect(["connected", "Connected", "", "x"].map((s) => reportedStatus({ ble_state: s }))).toEqual(["Connected", null, null, null]);
    expect(reportedStatus(null)).toBeNull();
  });
});

describe("pairing card", () => {
  async function pairing(): Promise<void> {
    await phone({ pair_status: PAIR_PENDING, current_runtime_status: runtimeStatus("handshaking") });
    expect(rig.$(".pairing-card")).not.toBeNull();
  }
  const field = () => rig.$(".pairing-code") as HTMLInputElement;
  const enter = () => act(() => void field().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));

  it("keeps at most 6 digits and submits only 6", async () => {
    await pairing();
    expect(field().placeholder).toBe("000000");
    await rig.type(".pairing-code", "12a3456789");
    expect(field().value).toBe("123456");
    await rig.type(".pairing-code", "12345");
    expect((rig.$(".pairing-submit") as HTMLButtonElement).disabled).toBe(true);
    enter();
    await rig.flush();
    expect(rig.fake.count("pair_submit_code")).toBe(0);

    await rig.type(".pairing-code", "123456");
    rig.fake.value("pair_status", PAIR_IDLE);
    rig.fake.clearCalls();
    enter();
    await rig.flush();
    expect(rig.fake.callsOf("pair_submit_code")).toEqual([{ code: "123456" }]);
    expect(rig.fake.names("current_runtime_status", "ble_saved_devices")).toEqual(["pair_submit_code", "pair_status"]);
    expect(rig.$(".pairing-card")).toBeNull();
  });

  it("does not submit twice while one runs, and tells a failure as an error", async () => {
    await pairing();
    await rig.type(".pairing-code", "654321");
    rig.fake.later("pair_submit_code");
    await rig.click(".pairing-submit");
    enter();
    await rig.flush();
    expect(rig.fake.count("pair_submit_code")).toBe(1);
    expect((rig.$(".pairing-cancel") as HTMLButtonElement).disabled).toBe(true);
    act(() => rig.fake.deferred("pair_submit_code")[0].reject("handshake refused: account_mismatch"));
    await rig.flush();
    expect(toastLines()).toEqual([["Account mismatch, cannot connect", "Make sure your phone and desktop are signed in to the same account, then pair again.", "error"]]);
    expect(rig.$(".pairing-card")).not.toBeNull();
  });

  it("cancels, telling a failure", async () => {
    await pairing();
    rig.fake.error("pair_cancel", "command pair_cancel is not available yet");
    await rig.click(".pairing-cancel");
    expect(toastLines()).toEqual([["Bluetooth connection failed", "command pair_cancel is not available yet", "error"]]);
    expect(rig.$(".pairing-card")).not.toBeNull();
    rig.fake.value("pair_cancel", null).value("pair_status", PAIR_IDLE);
    await rig.type(".pairing-code", "12");
    await rig.click(".pairing-cancel");
    expect(rig.fake.count("pair_cancel")).toBe(2);
    expect(rig.$(".pairing-card")).toBeNull();
  });

  it("hides with its code emptied once the link is connected", async () => {
    await pairing();
    await rig.type(".pairing-code", "1234");
    rig.fake.value("pair_status", PAIR_IDLE);
    await report("connected");
    expect(rig.$(".pairing-card")).toBeNull();
    rig.fake.value("pair_status", PAIR_PENDING);
    await rig.advance(2000);
    expect(field().value).toBe("");
  });
});
