// What the account view knows and does, apart from drawing: the account as read, binding by
// QR code with its poll and expiry, the one-time code with its resend countdown, the profile
// and log-out. Every timer goes through the page clock.
import * as bridge from "../../bridge";
import * as clock from "../../clock";
import { Store } from "../../frame/store";
import { showToast } from "../../frame/toasts";
import { t } from "../../i18n";
import { PRIVACY_URL, TERMS_URL } from "./site";

export const QR_LIFETIME_MS = 300_000;
export const POLL_MS = 2000;
export const RESEND_SECONDS = 60;
export const MAX_AVATAR_BYTES = 2 * 1024 * 1024;
export const MAX_NICKNAME_CHARS = 24;
export const MAX_PHONE_DIGITS = 11;
export const PHONE_PREFIX = "+86";

export interface AccountStatus {
  bound: boolean;
  device_uuid: string | null;
  nickname: string | null;
  avatar_url: string | null;
  // "unavailable": the credential store that keeps the sign-in cannot be reached.
  credential_store?: string;
  [key: string]: unknown;
}

export type SignInMode = "email" | "phone";
export type Page = "profile" | "card" | "signIn";

export interface AccountState {
  bound: boolean;
  deviceId: string | null;
  nickname: string | null;
  avatarUrl: string | null;
  agreed: boolean;
  mode: SignInMode;
  target: string; // the field's text
  codeSent: boolean;
  code: string;
  countdown: number;
  bindCode: { code: string; fingerprint: string } | null;
  expired: boolean;
  failed: boolean;
  pollFailed: boolean; // the failure is the phone's sign-in, not the code's start
  storeUnavailable: boolean;
  editing: boolean;
  nicknameText: string;
  uploading: boolean;
  busy: boolean;
  error: string;
  errorAt: "qr" | "form"; // where the error text shows on the sign-in page
}

const nullableText = (v: unknown): string | null => (typeof v === "string" ? v : null);

export function asStatus(v: unknown): AccountStatus | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  return {
    ...o,
    bound: o.bound === true,
    device_uuid: nullableText(o.device_uuid),
    nickname: nullableText(o.nickname),
    avatar_url: nullableText(o.avatar_url),
  };
}

// "nimbet://bind?code=<code>&fp=<fingerprint>&v=1", both values URL-encoded.
export function bindLink(code: string, fingerprint: string): string {
  return `nimbet://bind?code=${encodeURIComponent(code)}&fp=${encodeURIComponent(fingerprint)}&v=1`;
}

export const phoneDigits = (text: string): string => text.replace(/\D/g, "").slice(0, MAX_PHONE_DIGITS);
export const cutNickname = (text: string): string => [...text].slice(0, MAX_NICKNAME_CHARS).join("");

export function signInTarget(mode: SignInMode, text: string): string {
  return mode === "email" ? text.trim().toLowerCase() : PHONE_PREFIX + text.replace(/\s/g, "");
}

// What a failed poll means. "retry": polling again cannot succeed, the user starts over;
// "bound": the account was bound, yet the phone link's old pairing stayed; anything else
// (the network, the service busy, an answer cut short) passes and the next poll asks again.
export type PollFailure = "quiet" | "retry" | "bound";

export function pollFailure(text: string): PollFailure {
  if (text.startsWith("clear pairing: ")) return "bound";
  if (text === "no pending bind code" || text.startsWith("bind poll failed: consumed")) return "retry";
  const status = /^bind poll failed: HTTP (\d{3})\b/.exec(text);
  if (status) {
    const code = Number(status[1]);
    if (code >= 400 && code < 500 && code !== 408 && code !== 429) return "retry";
  }
  return "quiet";
}

export function pageOf(s: Pick<AccountState, "bound" | "nickname" | "editing">): Page {
  if (!s.bound) return "signIn";
  return !s.nickname || s.editing ? "profile" : "card";
}

export class AccountModel {
  readonly store = new Store<AccountState>({
    bound: false,
    deviceId: null,
    nickname: null,
    avatarUrl: null,
    agreed: false,
    mode: "email",
    target: "",
    codeSent: false,
    code: "",
    countdown: 0,
    bindCode: null,
    expired: false,
    failed: false,
    pollFailed: false,
    storeUnavailable: false,
    editing: false,
    nicknameText: "",
    uploading: false,
    busy: false,
    error: "",
    errorAt: "form",
  });
  private alive = false;
  private pollTimer: clock.TimerId | null = null;
  private expiryTimer: clock.TimerId | null = null;
  private countdownTimer: clock.TimerId | null = null;
  private polling = false;
  private requestCount = 0;
  private rememberedTarget: string | null = null;

  // `tell` reports each change of the account to the panel frame: with the new status, or
  // without one when the frame should read it itself.
  constructor(private readonly tell: (status?: AccountStatus) => void) {}

  get state(): AccountState {
    return this.store.state;
  }

  private set(patch: Partial<AccountState>): void {
    if (!this.alive) return;
    this.store.set(patch);
    this.maybeStartBinding();
  }

  start(): void {
    this.alive = true;
    void this.readStatus();
  }

  stop(): void {
    this.stopBinding();
    this.stopCountdown();
    this.alive = false;
  }

  // ---- account status -------------------------------------------------------------------

  private async readStatus(): Promise<void> {
    let status: AccountStatus | null = null;
    try {
      status = asStatus(await bridge.invoke("account_status"));
    } catch {
      status = null;
    }
    if (!this.alive) return;
    if (status) {
      this.set({
        bound: status.bound,
        deviceId: status.device_uuid,
        nickname: status.nickname,
        avatarUrl: status.avatar_url,
        storeUnavailable: status.bound && status.credential_store === "unavailable",
      });
      if (status.bound) this.stopBinding();
      this.tell(status);
    } else {
      this.tell();
    }
  }

  // After a sign-in, a profile change or a log-out: the frame and the pet window catch up.
  private async changed(): Promise<void> {
    await this.readStatus();
    if (this.alive) bridge.emit("pet:changed", "").catch(() => undefined);
  }

  // ---- binding by QR code -----------------------------------------------------------------

  private maybeStartBinding(): void {
    const s = this.store.state;
    if (!s.bound && s.agreed && s.bindCode === null && !s.busy && !s.failed) void this.startBinding();
  }

  private stopBinding(): void {
    clock.cancel(this.pollTimer);
    clock.cancel(this.expiryTimer);
    this.pollTimer = null;
    this.expiryTimer = null;
  }

  async startBinding(): Promise<void> {
    if (!this.alive || this.state.busy) return;
    // The expired or failed veil stays, with its button's busy label, until the reply comes.
    this.set({ busy: true, error: "" });
    try {
      const reply = await bridge.invoke<Record<string, unknown> | null>("account_bind_start");
      // A code that comes after the view went, the agreement was withdrawn or the account
      // was signed in another way is not shown.
      if (!this.alive || !this.state.agreed || this.state.bound) return;
      const code = typeof reply?.code === "string" ? reply.code : "";
      const fingerprint = typeof reply?.fingerprint === "string" ? reply.fingerprint : "";
      this.stopBinding();
      this.pollTimer = clock.every(POLL_MS, () => void this.poll());
      this.expiryTimer = clock.after(QR_LIFETIME_MS, () => {
        clock.cancel(this.pollTimer);
        this.pollTimer = null;
        this.expiryTimer = null;
        this.set({ expired: true });
      });
      this.set({ bindCode: { code, fingerprint }, expired: false, failed: false, pollFailed: false });
    } catch (e) {
      this.stopBinding();
      this.set({ bindCode: null, expired: false, failed: true, pollFailed: false, error: bridge.errorText(e), errorAt: "qr" });
    } finally {
      this.set({ busy: false });
    }
  }

  private async poll(): Promise<void> {
    if (this.polling) return;
    this.polling = true;
    try {
      const reply = await bridge.invoke<Record<string, unknown> | null>("account_bind_poll");
      if (!this.alive || reply?.bound !== true) return;
      this.stopBinding();
      this.set({ bound: true, deviceId: nullableText(reply.device_uuid) });
      await this.changed();
    } catch (e) {
      await this.pollFailed(bridge.errorText(e));
    } finally {
      this.polling = false;
    }
  }

  private async pollFailed(text: string): Promise<void> {
    const kind = pollFailure(text);
    if (kind === "quiet" || !this.alive) return; // the next poll asks again
    this.stopBinding();
    if (kind === "retry") {
      this.set({ bindCode: null, expired: false, failed: true, pollFailed: true, error: text, errorAt: "qr" });
      return;
    }
    await this.changed();
    this.set({ error: t("accountPanel.pairingNotCleared", { error: text }), errorAt: "form" });
  }

  toggleAgreement(): void {
    const agreed = !this.state.agreed;
    if (!agreed && !this.state.bound) {
      this.stopBinding();
      this.set({ agreed, bindCode: null, expired: false, failed: false, pollFailed: false });
      return;
    }
    this.set({ agreed });
  }

  // ---- one-time code ------------------------------------------------------------------------

  private warnAgreeFirst(): void {
    showToast({ title: t("accountPanel.pleaseAgreeFirst"), tone: "warning" });
  }

  private stopCountdown(): void {
    clock.cancel(this.countdownTimer);
    this.countdownTimer = null;
  }

  private startCountdown(): void {
    this.stopCountdown();
    this.set({ countdown: RESEND_SECONDS });
    this.countdownTimer = clock.every(1000, () => {
      const left = Math.max(0, this.state.countdown - 1);
      this.set({ countdown: left });
      if (left === 0) this.stopCountdown();
    });
  }

  chooseMode(mode: SignInMode): void {
    if (!this.state.agreed) return this.warnAgreeFirst();
    this.stopCountdown();
    this.requestCount = 0;
    this.rememberedTarget = null;
    this.set({ mode, target: "", codeSent: false, code: "", error: "", countdown: 0 });
  }

  setTarget(text: string): string {
    const target = this.state.mode === "phone" ? phoneDigits(text) : text;
    this.set({ target });
    return target;
  }

  setCode(code: string): void {
    this.set({ code });
  }

  async sendCode(): Promise<void> {
    const s = this.state;
    if (!s.agreed) return this.warnAgreeFirst();
    if (s.target.trim() === "" || s.countdown > 0 || s.busy) return;
    const target = signInTarget(s.mode, s.target);
    if (target !== this.rememberedTarget) {
      this.rememberedTarget = target;
      this.requestCount = 0;
    }
    this.set({ busy: true, error: "" });
    try {
      await bridge.invoke("account_login_request", { target, retryCount: this.requestCount });
      if (!this.alive) return;
      this.requestCount += 1;
      this.set({ codeSent: true });
      this.startCountdown();
    } catch (e) {
      this.set({ error: bridge.errorText(e), errorAt: "form" });
      if (this.alive) showToast({ title: t("accountPanel.otpSendFailed"), description: t("accountPanel.tryAgainLater"), tone: "error" });
    } finally {
      this.set({ busy: false });
    }
  }

  reenter(): void {
    this.set({ codeSent: false, error: "" });
  }

  // The target the code went to, for the code stage's line.
  sentTo(): string {
    return this.rememberedTarget ?? "";
  }

  async login(): Promise<void> {
    const s = this.state;
    if (!s.agreed) return this.warnAgreeFirst();
    const code = s.code.trim();
    if (code === "" || s.busy) return;
    this.set({ busy: true, error: "" });
    try {
      const reply = await bridge.invoke<Record<string, unknown> | null>("account_login_verify", {
        target: this.rememberedTarget ?? signInTarget(s.mode, s.target),
        code,
      });
      if (!this.alive) return;
      this.stopBinding();
      this.set({ bound: reply?.bound === true, deviceId: nullableText(reply?.device_uuid) });
      await this.changed();
    } catch (e) {
      this.set({ error: bridge.errorText(e), errorAt: "form" });
    } finally {
      this.set({ busy: false });
    }
  }

  // ---- profile --------------------------------------------------------------------------------

  edit(): void {
    this.set({ editing: true, nicknameText: this.state.nickname ?? "", error: "" });
  }

  cancelEdit(): void {
    this.set({ editing: false, error: "" });
  }

  setNickname(text: string): string {
    const nicknameText = cutNickname(text);
    this.set({ nicknameText });
    return nicknameText;
  }

  async saveProfile(): Promise<void> {
    const nickname = this.state.nicknameText.trim();
    if (nickname === "" || this.state.busy) return;
    this.set({ busy: true, error: "" });
    try {
      await bridge.invoke("account_set_profile", { nickname });
      if (!this.alive) return;
      this.set({ editing: false, nickname });
      await this.changed();
    } catch (e) {
      this.set({ error: bridge.errorText(e), errorAt: "form" });
    } finally {
      this.set({ busy: false });
    }
  }

  async uploadAvatar(file: File): Promise<void> {
    if (this.state.uploading) return;
    if (file.size > MAX_AVATAR_BYTES) {
      this.set({ error: t("accountPanel.imageTooLarge"), errorAt: "form" });
      return;
    }
    this.set({ uploading: true, error: "" });
    try {
      const bytes = Array.from(new Uint8Array(await file.arrayBuffer()));
      const url = await bridge.invoke("account_upload_avatar", { bytes, contentType: file.type || "image/jpeg" });
      if (!this.alive) return;
      this.set({ avatarUrl: typeof url === "string" ? url : null });
      this.tell();
    } catch (e) {
      this.set({ error: bridge.errorText(e), errorAt: "form" });
    } finally {
      this.set({ uploading: false });
    }
  }

  // ---- log-out and the agreement's links ------------------------------------------------------

  // The view signs out even when the request fails; the failure is told, since the account
  // (or the phone's pairing secret) may then come back at the next start.
  async logout(): Promise<void> {
    this.stopBinding();
    let failure: string | null = null;
    try {
      await bridge.invoke("account_unbind");
    } catch (e) {
      failure = bridge.errorText(e);
    }
    if (!this.alive) return;
    this.set({
      bound: false,
      deviceId: null,
      nickname: null,
      avatarUrl: null,
      editing: false,
      bindCode: null,
      expired: false,
      failed: false,
      pollFailed: false,
      storeUnavailable: false,
      target: "",
      code: "",
      codeSent: false,
      error: "",
    });
    if (failure !== null) showToast({ title: failure, tone: "error" });
    this.tell();
    bridge.emit("pet:changed", "").catch(() => undefined);
  }

  openTerms(): void {
    bridge.invoke("open_update_website", { url: TERMS_URL }).catch(() => undefined);
  }

  openPrivacy(): void {
    bridge.invoke("open_update_website", { url: PRIVACY_URL }).catch(() => undefined);
  }
}
