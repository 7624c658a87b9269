import jsQR from "jsqr";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import {
  bindLink,
  pageOf,
  phoneDigits,
  pollFailure,
  signInTarget,
  type AccountStatus,
  type PollFailure,
} from "../../src/panel/account/account_model";
import { AccountView, type AvatarProps } from "../../src/panel/account/AccountView";
import { FakeBridge } from "../fakes/fake_bridge";
import { PanelRig } from "./tab_rig";

// The encoder, watched: the view must ask for level M.
const encoder = vi.hoisted(() => ({ calls: [] as [number, string][] }));
vi.mock("qrcode-generator", async (importOriginal) => {
  const real = ((await importOriginal()) as { default: (t: number, l: string) => unknown }).default;
  return {
    default: (typeNumber: number, level: string) => {
      encoder.calls.push([typeNumber, level]);
      return real(typeNumber, level);
    },
  };
});

// jsdom's Blob has no arrayBuffer(); the web view's has.
if (typeof Blob.prototype.arrayBuffer !== "function") {
  Blob.prototype.arrayBuffer = function (this: Blob) {
    return new Promise<ArrayBuffer>((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result as ArrayBuffer);
      reader.onerror = () => reject(reader.error);
      reader.readAsArrayBuffer(this);
    });
  };
}

const SIGNED_OUT = { bound: false, device_uuid: null, nickname: null, avatar_url: null };
const SIGNED_IN = { bound: true, device_uuid: "d-1", nickname: "Mia", avatar_url: "https://cdn.example/a.png" };

function accountAnswers(): Record<string, unknown> {
  return {
    account_status: SIGNED_OUT,
    account_bind_start: { code: "c0de", fingerprint: "ab cd/ef", qr_payload: "tandri-bind:c0de" },
    account_bind_poll: { bound: false, device_uuid: null },
    account_login_request: null,
    account_login_verify: { bound: true, device_uuid: "d-1" },
    account_upload_avatar: "https://cdn.example/avatar/new.png",
    account_set_profile: null,
    account_unbind: null,
    open_update_website: null,
  };
}

function Avatar({ url, size }: AvatarProps) {
  return <span class="avatar" data-url={url ?? ""} data-size={size} />;
}

let rig: PanelRig;
let told: (AccountStatus | undefined)[];

beforeEach(() => {
  rig = new PanelRig(new FakeBridge(accountAnswers()));
  told = [];
  encoder.calls = [];
});
afterEach(() => rig.dispose());

const mount = () => rig.mount(<AccountView onAccountChange={(s) => told.push(s)} Avatar={Avatar} />);
const agree = () => rig.click(".agreement-check input");
const polls = () => rig.fake.count("account_bind_poll");

// The drawn QR code read back: the SVG path's modules painted on white with a quiet zone
// (the white square around the code gives it one), decoded by an independent reader.
function readQr(): { text: string; modules: number; minCell: number } | null {
  const svg = rig.$(".qr-code");
  if (!svg) return null;
  const n = Number(svg.getAttribute("viewBox")!.split(" ")[2]);
  const cells = [...svg.querySelector("path")!.getAttribute("d")!.matchAll(/M(\d+) (\d+)h1v1h-1z/g)].map((m) => [Number(m[1]), Number(m[2])]);
  const px = 4;
  const quiet = 4;
  const side = (n + 2 * quiet) * px;
  const data = new Uint8ClampedArray(side * side * 4).fill(255);
  for (const [c, r] of cells) {
    for (let y = 0; y < px; y++)
      for (let x = 0; x < px; x++) {
        const i = (((r + quiet) * px + y) * side + (c + quiet) * px + x) * 4;
        data[i] = data[i + 1] = data[i + 2] = 0;
      }
  }
  const code = jsQR(data, side, side);
  return code ? { text: code.data, modules: n, minCell: Math.min(...cells.flat()) } : null;
}

describe("pages", () => {
  it.each<[string, string, Record<string, unknown>, boolean]>([
    ["bound without a nickname", "profile", { ...SIGNED_IN, nickname: "" }, false],
    ["bound with a null nickname", "profile", { ...SIGNED_IN, nickname: null }, false],
    ["bound and editing", "profile", SIGNED_IN, true],
    ["bound with a nickname", "card", SIGNED_IN, false],
    ["not bound", "signIn", SIGNED_OUT, false],
  ])("%s shows the %s page", (_name, page, status, editing) => {
    expect(pageOf({ bound: status.bound as boolean, nickname: status.nickname as string | null, editing })).toBe(page);
  });

  it("loads the status, tells the frame, and draws the page it gives", async () => {
    rig.fake.value("account_status", SIGNED_IN);
    await mount();
    expect(told).toEqual([SIGNED_IN]);
    expect(rig.$(".account-view")!.className).toContain("account-page-card");
    expect(rig.text(".account-card-name")).toBe("Mia");
    expect(rig.text(".account-card-device")).toBe("Device ID: d-1");
    expect(rig.$(".account-card .avatar")!.dataset.size).toBe("48");
  });

  it("says so when the credential store keeping the sign-in cannot be reached", async () => {
    rig.fake.value("account_status", { ...SIGNED_IN, credential_store: "unavailable" });
    await mount();
    expect(rig.text(".store-unavailable")).toContain("Secret Service");
    rig.fake.value("account_status", { ...SIGNED_IN, nickname: null, credential_store: "unavailable" });
    await rig.unmount();
    await mount();
    expect(rig.$(".profile-form .store-unavailable")).not.toBeNull();
    rig.fake.value("account_status", SIGNED_IN);
    await rig.unmount();
    await mount();
    expect(rig.$(".store-unavailable")).toBeNull();
  });

  it("tells the frame without a status when it cannot be read, and shows the sign-in page", async () => {
    rig.fake.error("account_status", "command account_status is not available yet");
    await mount();
    expect(told).toEqual([undefined]);
    expect(rig.$(".qr-area")).not.toBeNull();
    expect(rig.$(".code-form")).not.toBeNull();
    expect(rig.$(".agreement")).not.toBeNull();
  });
});

describe("QR binding", () => {
  it("starts only once the agreement is checked, and draws the link at level M without a quiet zone", async () => {
    await mount();
    expect(rig.fake.count("account_bind_start")).toBe(0);
    expect(rig.text(".qr-veil")).toBe("Please agree to the terms below first");
    await agree();
    expect(rig.fake.count("account_bind_start")).toBe(1);
    const qr = readQr()!;
    expect(qr.text).toBe("nimbet://bind?code=c0de&fp=ab%20cd%2Fef&v=1");
    expect(qr.minCell).toBe(0);
    expect(encoder.calls).toEqual([[0, "M"]]);
    const svg = rig.$(".qr-code")!;
    expect([svg.getAttribute("width"), svg.getAttribute("height")]).toEqual(["156", "156"]);
    expect(rig.$(".qr-veil")).toBeNull();
    expect(rig.text(".qr-waiting")).toBe("Waiting for mobile scan… (valid for 5 minutes)");
  });

  it("URL-encodes code and fingerprint", () => {
    expect(bindLink("a&b=c", "ab cd/ef")).toBe("nimbet://bind?code=a%26b%3Dc&fp=ab%20cd%2Fef&v=1");
  });

  it("polls every 2000 ms and signs in when the phone has scanned", async () => {
    await mount();
    await agree();
    await rig.advance(1999);
    expect(polls()).toBe(0);
    await rig.advance(1);
    await rig.advance(2000);
    expect(polls()).toBe(2);
    rig.fake.value("account_bind_poll", { bound: true, device_uuid: "d-1" }).value("account_status", SIGNED_IN);
    await rig.advance(2000);
    expect(polls()).toBe(3);
    expect(told.at(-1)).toEqual(SIGNED_IN);
    expect(rig.emitted()).toEqual([["pet:changed", ""]]);
    expect(rig.text(".account-card-name")).toBe("Mia");
    await rig.advance(400_000);
    expect(polls()).toBe(3);
    expect(rig.clock.pending()).toBe(0);
  });

  it("expires after 300,000 ms, stops polling, and refreshes on request", async () => {
    await mount();
    await agree();
    for (let i = 0; i < 150; i++) await rig.advance(2000);
    expect(polls()).toBe(150);
    expect(rig.$(".qr-code")).toBeNull();
    expect(rig.text(".qr-veil span")).toBe("QR code expired");
    expect(rig.text(".qr-veil-button")).toBe("Tap to refresh");
    await rig.advance(60_000);
    expect(polls()).toBe(150);
    expect(rig.fake.count("account_bind_start")).toBe(1);

    rig.fake.later("account_bind_start");
    await rig.click(".qr-veil-button");
    expect(rig.text(".qr-veil-button")).toBe("Refreshing...");
    rig.fake.deferred("account_bind_start")[0].resolve({ code: "c0de2", fingerprint: "ab cd/ef" });
    await rig.flush();
    expect(readQr()!.text).toBe("nimbet://bind?code=c0de2&fp=ab%20cd%2Fef&v=1");
    await rig.advance(2000);
    expect(polls()).toBe(151);
  });

  it("shows a failed start with its text and retries only on request", async () => {
    rig.fake.error("account_bind_start", "bind start: HTTP 503 Service Unavailable");
    await mount();
    await agree();
    expect(rig.text(".qr-veil span")).toBe("Failed to generate QR code");
    expect(rig.text(".qr-veil-button")).toBe("Try again");
    expect(rig.text(".qr-area .account-error")).toBe("bind start: HTTP 503 Service Unavailable");
    await rig.advance(10_000);
    expect(rig.fake.count("account_bind_start")).toBe(1);
    expect(rig.clock.pending()).toBe(0);
    rig.fake.value("account_bind_start", { code: "c0de", fingerprint: "ab cd/ef" });
    await rig.click(".qr-veil-button");
    expect(rig.fake.count("account_bind_start")).toBe(2);
    expect(readQr()!.text).toBe("nimbet://bind?code=c0de&fp=ab%20cd%2Fef&v=1");
    expect(rig.$(".account-error")).toBeNull();
  });

  it.each<[string, PollFailure]>([
    ["bind poll request: error sending request: connection refused", "quiet"],
    ["bind poll failed: HTTP 503 Service Unavailable", "quiet"],
    ["bind poll failed: HTTP 429 Too Many Requests", "quiet"],
    ["bind poll failed: HTTP 408 Request Timeout", "quiet"],
    ["missing field `status` at line 1 column 2", "quiet"],
    ["bind poll failed: HTTP 404 Not Found", "retry"],
    ["bind poll failed: consumed without device_uuid", "retry"],
    ["no pending bind code", "retry"],
    ["clear pairing: remove pairing.bin: Permission denied", "bound"],
  ])("a failed poll %j is %s", (text, kind) => {
    expect(pollFailure(text)).toBe(kind);
  });

  it("polls on through passing failures and asks to start over when the sign-in cannot complete", async () => {
    await mount();
    await agree();
    for (const text of ["bind poll request: connection refused", "bind poll failed: HTTP 503 Service Unavailable"]) {
      rig.fake.error("account_bind_poll", text);
      await rig.advance(2000);
    }
    expect(polls()).toBe(2);
    expect(readQr()).not.toBeNull();
    expect(rig.$(".account-error")).toBeNull();

    rig.fake.error("account_bind_poll", "bind poll failed: consumed without device_uuid");
    await rig.advance(2000);
    expect(rig.$(".qr-code")).toBeNull();
    expect(rig.text(".qr-veil span")).toBe("Sign-in did not complete");
    expect(rig.text(".qr-veil-button")).toBe("Try again");
    expect(rig.text(".qr-area .account-error")).toBe("bind poll failed: consumed without device_uuid");
    await rig.advance(400_000);
    expect(polls()).toBe(3);
    expect(rig.clock.pending()).toBe(0);
    expect(rig.fake.count("account_bind_start")).toBe(1);

    rig.fake.value("account_bind_poll", { bound: false, device_uuid: null });
    await rig.click(".qr-veil-button");
    expect(rig.fake.count("account_bind_start")).toBe(2);
    expect(readQr()).not.toBeNull();
    expect(rig.$(".account-error")).toBeNull();
    await rig.advance(2000);
    expect(polls()).toBe(4);
  });

  it("shows the account when the bind completed but the old pairing stayed", async () => {
    await mount();
    await agree();
    rig.fake.error("account_bind_poll", "clear pairing: Permission denied").value("account_status", SIGNED_IN);
    await rig.advance(2000);
    expect(rig.text(".account-card-name")).toBe("Mia");
    expect(rig.text(".account-error")).toBe("Signed in, but the earlier phone pairing could not be removed: clear pairing: Permission denied");
    expect(told.at(-1)).toEqual(SIGNED_IN);
    expect(rig.clock.pending()).toBe(0);
  });

  it("stops both timers and drops the code when the agreement is unchecked", async () => {
    await mount();
    await agree();
    await rig.advance(2000);
    await agree();
    expect(rig.clock.pending()).toBe(0);
    expect(rig.$(".qr-code")).toBeNull();
    await rig.advance(10_000);
    expect(polls()).toBe(1);
    await agree();
    expect(rig.fake.count("account_bind_start")).toBe(2);
  });

  it("drops a code that comes after the agreement was withdrawn", async () => {
    rig.fake.later("account_bind_start");
    await mount();
    await agree();
    await agree();
    rig.fake.deferred("account_bind_start")[0].resolve({ code: "late", fingerprint: "f" });
    await rig.flush();
    expect(rig.clock.pending()).toBe(0);
    expect(rig.$(".qr-code")).toBeNull();
  });

  it("stops the poll, the expiry and the countdown when the view goes", async () => {
    await mount();
    await agree();
    await rig.type(".target-field", "mia@example.com");
    await rig.click(".send-code");
    expect(rig.clock.pending()).toBe(3);
    await rig.unmount();
    expect(rig.clock.pending()).toBe(0);
  });
});

describe("one-time code", () => {
  it("only warns without the agreement", async () => {
    await mount();
    rig.fake.clearCalls();
    await rig.click(rig.$$(".mode")[1]);
    expect(rig.$$(".mode.chosen")[0].textContent).toBe("Email");
    await rig.type(".target-field", "mia@example.com");
    await rig.click(".send-code");
    expect(rig.fake.calls).toEqual([]);
    expect(rig.toasts()).toEqual([
      { title: "Please agree to the terms below first", description: undefined, tone: "warning", duration: 5000, action: undefined },
      { title: "Please agree to the terms below first", description: undefined, tone: "warning", duration: 5000, action: undefined },
    ]);
    expect(rig.text(".account-hint")).toBe("Please agree to the terms below first");
  });

  it.each<[string, "email" | "phone", string, string]>([
    ["an e-mail address, trimmed and lower-cased", "email", " Mia@Example.COM ", "mia@example.com"],
    ["a phone number's digits after +86", "phone", "138 0013-8000", "+8613800138000"],
    ["at most 11 digits", "phone", "1380013800099", "+8613800138000"],
  ])("sends to %s", async (_name, mode, typed, target) => {
    await mount();
    await agree();
    if (mode === "phone") await rig.click(rig.$$(".mode")[1]);
    await rig.type(".target-field", typed);
    await rig.click(".send-code");
    expect(rig.fake.callsOf("account_login_request")).toEqual([{ target, retryCount: 0 }]);
    expect(rig.text(".code-sent")).toBe(`Code sent to ${target}`);
  });

  it("keeps only digits in the phone field", async () => {
    await mount();
    await agree();
    await rig.click(rig.$$(".mode")[1]);
    await rig.type(".target-field", "138 0013-8000");
    expect((rig.$(".target-field") as HTMLInputElement).value).toBe("13800138000");
    expect(phoneDigits("+86 (138) 0013 8000 77")).toBe("86138001380")
    expect(signInTarget("phone", "13800138000")).toBe("+8613800138000");
  });

  it("counts requests per target and counts the resend down by the second", async () => {
    await mount();
    await agree();
    await rig.click(rig.$$(".mode")[1]);
    await rig.type(".target-field", "13800138000");
    await rig.click(".send-code");
    expect(rig.text(".resend")).toBe("Resend (60s)");
    expect(rig.disabled(".resend")).toBe(true);
    await rig.advance(1000);
    expect(rig.text(".resend")).toBe("Resend (59s)");
    await rig.advance(59_000);
    expect(rig.text(".resend")).toBe("Resend");
    await rig.click(".resend");
    await rig.click(".reenter");
    await rig.advance(60_000);
    await rig.type(".target-field", "13900139000");
    await rig.click(".send-code");
    expect(rig.fake.callsOf("account_login_request").map((a) => a.retryCount)).toEqual([0, 1, 0]);
    expect(rig.fake.callsOf("account_login_request").map((a) => a.target)).toEqual(["+8613800138000", "+8613800138000", "+8613900139000"]);
  });

  it("shows the send button's countdown and busy labels", async () => {
    await mount();
    await agree();
    await rig.type(".target-field", "mia@example.com");
    rig.fake.later("account_login_request");
    await rig.click(".send-code");
    expect(rig.text(".send-code")).toBe("Sending...");
    rig.fake.deferred("account_login_request")[0].resolve(null);
    await rig.flush();
    await rig.click(".reenter");
    expect(rig.text(".send-code")).toBe("Resend in 60s");
    expect(rig.disabled(".send-code")).toBe(true);
  });

  it("tells a failed request", async () => {
    rig.fake.error("account_login_request", "send code: too many requests");
    await mount();
    await agree();
    await rig.type(".target-field", "mia@example.com");
    await rig.click(".send-code");
    expect(rig.text(".code-form .account-error")).toBe("send code: too many requests");
    expect(rig.toasts()).toMatchObject([{ title: "Failed to send code", description: "Please try again later", tone: "error" }]);
    expect(rig.$(".code-sent")).toBeNull();
  });

  it("signs in with the trimmed code", async () => {
    await mount();
    await agree();
    await rig.type(".target-field", "mia@example.com");
    await rig.click(".send-code");
    expect(rig.disabled(".login")).toBe(true);
    await rig.type(".code-field", " 123456 ");
    rig.fake.value("account_status", { ...SIGNED_IN, nickname: null });
    await rig.click(".login");
    expect(rig.fake.callsOf("account_login_verify")).toEqual([{ target: "mia@example.com", code: "123456" }]);
    expect(told.at(-1)).toEqual({ ...SIGNED_IN, nickname: null });
    expect(rig.emitted()).toEqual([["pet:changed", ""]]);
    expect(rig.text(".profile-form .account-title")).toBe("Complete your profile");
    expect(rig.clock.pending()).toBe(1); // only the resend countdown runs on
  });

  it("shows a failed sign-in's text", async () => {
    rig.fake.error("account_login_verify", "verify: code expired");
    await mount();
    await agree();
    await rig.type(".target-field", "mia@example.com");
    await rig.click(".send-code");
    await rig.type(".code-field", "123456");
    await rig.click(".login");
    expect(rig.text(".code-form .account-error")).toBe("verify: code expired");
    expect(rig.emitted()).toEqual([]);
  });
});

describe("profile and card", () => {
  beforeEach(() => {
    rig.fake.value("account_status", { ...SIGNED_IN, nickname: null, avatar_url: null });
  });
  const pick = async (file: File) => {
    const input = rig.$(".avatar-picker") as HTMLInputElement;
    Object.defineProperty(input, "files", { configurable: true, value: [file] });
    input.dispatchEvent(new Event("change", { bubbles: true }));
    // jsdom reads the file's bytes on a task of its own.
    for (let i = 0; i < 5; i++) {
      await new Promise((r) => setTimeout(r, 0));
      await rig.flush();
    }
    return input;
  };

  it("refuses an image one byte over 2 MB and sends nothing", async () => {
    await mount();
    await pick(new File([new Uint8Array(2_097_153)], "big.png", { type: "image/png" }));
    expect(rig.text(".profile-form .account-error")).toBe("Image too large (max 2MB)");
    expect(rig.fake.count("account_upload_avatar")).toBe(0);
  });

  it("uploads an image of exactly 2 MB as bytes and shows it", async () => {
    await mount();
    expect(rig.text(".avatar-button")).toBe("Upload Avatar");
    expect(rig.$(".profile-form .avatar")!.dataset.size).toBe("76");
    const bytes = new Uint8Array(2_097_152);
    bytes[0] = 255;
    bytes[1] = 216;
    bytes[2_097_151] = 7;
    const input = await pick(new File([bytes], "me.jpg"));
    const [call] = rig.fake.callsOf("account_upload_avatar");
    const sent = call.bytes as number[];
    expect(sent).toHaveLength(2_097_152);
    expect([sent[0], sent[1], sent[2], sent.at(-1)]).toEqual([255, 216, 0, 7]);
    expect(call.contentType).toBe("image/jpeg");
    expect(input.value).toBe("");
    expect(rig.$(".profile-form .avatar")!.dataset.url).toBe("https://cdn.example/avatar/new.png");
    expect(rig.text(".avatar-button")).toBe("Change Avatar");
    expect(told.at(-1)).toBeUndefined();
    expect(told).toHaveLength(2);
  });

  it("sends the file's own type and shows a failed upload's text", async () => {
    rig.fake.error("account_upload_avatar", "图片太大(最大 2MB)");
    await mount();
    await pick(new File([new Uint8Array(10)], "me.png", { type: "image/png" }));
    expect(rig.fake.callsOf("account_upload_avatar")[0].contentType).toBe("image/png");
    expect(rig.text(".profile-form .account-error")).toBe("图片太大(最大 2MB)");
  });

  it("takes at most 24 characters and saves the trimmed nickname", async () => {
    await mount();
    expect(rig.disabled(".done")).toBe(true);
    await rig.type(".nickname-field", "   ");
    expect(rig.disabled(".done")).toBe(true);
    await rig.type(".nickname-field", "喵".repeat(30));
    expect((rig.$(".nickname-field") as HTMLInputElement).value).toBe("喵".repeat(24));
    await rig.type(".nickname-field", "  Mia  ");
    rig.fake.value("account_status", SIGNED_IN);
    await rig.click(".done");
    expect(rig.fake.callsOf("account_set_profile")).toEqual([{ nickname: "Mia" }]);
    expect(told.at(-1)).toEqual(SIGNED_IN);
    expect(rig.emitted()).toEqual([["pet:changed", ""]]);
    expect(rig.text(".account-card-name")).toBe("Mia");
  });

  it("shows a refused nickname's text and stays on the form", async () => {
    rig.fake.error("account_set_profile", "昵称需为 1-24 个字符");
    await mount();
    await rig.type(".nickname-field", "Mia");
    await rig.click(".done");
    expect(rig.text(".profile-form .account-error")).toBe("昵称需为 1-24 个字符");
    expect(rig.emitted()).toEqual([]);
    expect(rig.$(".link.logout")).not.toBeNull();
  });

  it("opens the form from the card and cancels back", async () => {
    rig.fake.value("account_status", { ...SIGNED_IN, device_uuid: null });
    await mount();
    expect(rig.text(".account-card-device")).toBe("Device ID: -");
    await rig.click(".account-card");
    expect((rig.$(".nickname-field") as HTMLInputElement).value).toBe("Mia");
    expect(rig.$(".link.logout")).toBeNull();
    await rig.click(".link.cancel");
    expect(rig.text(".account-card-name")).toBe("Mia");
  });

  it("shows a nickname as text", async () => {
    rig.fake.value("account_status", { ...SIGNED_IN, nickname: "<img src=x onerror=alert(1)>" });
    await mount();
    expect(rig.text(".account-card-name")).toBe("<img src=x onerror=alert(1)>");
    expect(rig.$(".account-card img")).toBeNull();
  });
});

describe("log-out and agreement", () => {
  it.each<[string, unknown, string | null]>([
    ["succeeds", null, null],
    ["cannot clear the pairing", "clear pairing: io: permission denied", "clear pairing: io: permission denied"],
    ["cannot save the account", "save account: disk full", "save account: disk full"],
  ])("signs out locally when the request %s, and tells a failure", async (_name, failure, toast) => {
    rig.fake.value("account_status", SIGNED_IN);
    if (failure) rig.fake.error("account_unbind", failure as string);
    await mount();
    await rig.click(".account-button.logout");
    expect(rig.fake.count("account_unbind")).toBe(1);
    expect(rig.$(".qr-area")).not.toBeNull();
    expect(told.at(-1)).toBeUndefined();
    expect(rig.emitted()).toEqual([["pet:changed", ""]]);
    expect(rig.toasts()).toEqual(toast ? [{ title: toast, description: undefined, tone: "error", duration: 5000, action: undefined }] : []);
  });

  it("shows a fresh QR code at once when the agreement is checked", async () => {
    await mount();
    await agree();
    rig.fake.value("account_bind_poll", { bound: true, device_uuid: "d-1" }).value("account_status", SIGNED_IN);
    await rig.advance(2000);
    expect(rig.text(".account-card-name")).toBe("Mia");
    rig.fake.value("account_bind_poll", { bound: false, device_uuid: null }).value("account_status", SIGNED_OUT);
    rig.fake.value("account_bind_start", { code: "fresh", fingerprint: "ab cd/ef" });
    await rig.click(".account-button.logout");
    expect(rig.fake.count("account_bind_start")).toBe(2);
    expect(readQr()!.text).toBe("nimbet://bind?code=fresh&fp=ab%20cd%2Fef&v=1");
    expect((rig.$(".agreement-check input") as HTMLInputElement).checked).toBe(true);
  });

  it("opens the terms and the privacy policy on the maker's site, ignoring failures", async () => {
    rig.fake.error("open_update_website", "open website failed");
    await mount();
    await rig.click(".link.terms");
    await rig.click(".link.privacy");
    expect(rig.fake.callsOf("open_update_website")).toEqual([{ url: "https://nimbet.app/terms" }, { url: "https://nimbet.app/privacy" }]);
    expect(rig.toasts()).toEqual([]);
  });
});
