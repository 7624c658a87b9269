// What the phone tab knows and does, apart from drawing: the link status that the desktop
// program reports, the tab's own retry after a lost link, the buttons' flows, the scan dialog,
// the saved devices and the pairing card. Everything stops when the tab goes; replies that
// arrive after that are dropped.
import { errorText, invoke, listen } from "../../bridge";
import * as clock from "../../clock";
import { t } from "../../i18n";
import { showToast, type Tone } from "../../frame/toasts";
import { Model } from "../model";
import {
  asFoundDevices,
  asLinkStatus,
  asSavedDevices,
  classify,
  isTransitional,
  reportedStatus,
  type FoundDevice,
  type LinkStatus,
  type SavedDevice,
} from "./link";

export const POLL_MS = 2000;
export const RETRY_SECONDS = 5;
export const SCAN_SECONDS = 5;
export const SCAN_LIMIT_MS = 6000;
export const DISCONNECT_LIMIT_MS = 6000;
export const QUICK_STATUS_MS = 800;
export const CODE_DIGITS = 6;

export const SCAN_TIMED_OUT = "Scan timed out";
export const DISCONNECT_TIMED_OUT = "Disconnect timed out";
const ALREADY_LINKED = "Already connected or connecting";

export interface ScanState {
  scanning: boolean;
  devices: FoundDevice[];
  error: string | null;
  countdown: number;
}

export interface PhoneState {
  status: LinkStatus;
  disconnecting: boolean;
  connecting: boolean;
  retrying: boolean;
  countdown: number;
  saved: SavedDevice[];
  dialogOpen: boolean;
  scan: ScanState;
  pairingShown: boolean;
  code: string;
  codeBusy: boolean;
}

const IDLE_SCAN: ScanState = { scanning: false, devices: [], error: null, countdown: 0 };

export class PhoneModel extends Model<PhoneState> {
  private alive = false;
  private stops: (() => void)[] = [];
  private timers = new Set<clock.TimerId>();
  private retryTimer: clock.TimerId | null = null;
  private scanTimer: clock.TimerId | null = null;
  private reported: LinkStatus | null = null;
  private wasConnected = false;
  private userDisconnected = false;
  private followPending = false;
  private scanGen = 0;
  private savedSeq = 0;

  constructor() {
    super({
      status: "Disconnected",
      disconnecting: false,
      connecting: false,
      retrying: false,
      countdown: 0,
      saved: [],
      dialogOpen: false,
      scan: IDLE_SCAN,
      pairingShown: false,
      code: "",
      codeBusy: false,
    });
  }

  // ---- life ------------------------------------------------------------------------------

  start(): void {
    this.alive = true;
    this.stops.push(listen("runtime:status", (p) => this.takeReport(reportedStatus(p))));
    void this.pollStatus();
    void this.pollPairing();
    void this.firstLoad();
  }

  stop(): void {
    this.alive = false;
    for (const stop of this.stops.splice(0)) stop();
    for (const id of this.timers) clock.cancel(id);
    this.timers.clear();
    this.stopRetry();
    clock.cancel(this.scanTimer);
    this.scanTimer = null;
    this.scanGen++;
  }

  get anyAuto(): boolean {
    return this.state.saved.some((d) => d.auto_connect);
  }

  // A status shown or the dialog opened or closed lets the report speak again (once the
  // current flow has done its part); a status that becomes "Connected" ends pairing.
  protected override set(patch: Partial<PhoneState>): void {
    const before = this.state;
    if (patch.status === "Connected" && before.status !== "Connected") patch = { ...patch, pairingShown: false, code: "" };
    super.set(patch);
    if (before.status !== this.state.status || before.dialogOpen !== this.state.dialogOpen) this.scheduleFollow();
  }

  private later(ms: number, fn: () => void): void {
    if (!this.alive) return;
    const id = clock.after(ms, () => {
      this.timers.delete(id);
      fn();
    });
    this.timers.add(id);
  }

  // `promise`, failing with `text` once `ms` have passed without an answer.
  private limit<T>(promise: Promise<T>, ms: number, text: string): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const id = clock.after(ms, () => {
        this.timers.delete(id);
        reject(text);
      });
      this.timers.add(id);
      const done = () => {
        clock.cancel(id);
        this.timers.delete(id);
      };
      promise.then(
        (v) => {
          done();
          resolve(v);
        },
        (e) => {
          done();
          reject(e);
        },
      );
    });
  }

  private requestDisconnect(): Promise<unknown> {
    return this.limit(invoke("ble_disconnect"), DISCONNECT_LIMIT_MS, DISCONNECT_TIMED_OUT);
  }

  // ---- the reported link state -----------------------------------------------------------

  private async pollStatus(): Promise<void> {
    try {
      this.takeReport(reportedStatus(await invoke("current_runtime_status")));
    } catch {
      // the next poll asks again
    }
    this.later(POLL_MS, () => void this.pollStatus());
  }

  private takeReport(r: LinkStatus | null): void {
    if (!this.alive || r === null || r === this.reported) return;
    this.reported = r;
    this.scheduleFollow();
  }

  private scheduleFollow(): void {
    if (this.followPending || !this.alive) return;
    this.followPending = true;
    queueMicrotask(() => {
      this.followPending = false;
      if (this.alive) this.follow();
    });
  }

  private follow(): void {
    const r = this.reported;
    if (r === null) return;
    // A scan the user started shows "Scanning" although the link reports nothing yet.
    if (this.state.dialogOpen && this.state.status === "Scanning" && r === "Disconnected") return;
    this.set({ status: r });
    if (r === "Connected") {
      this.wasConnected = true;
      this.stopRetry();
    } else if (isTransitional(r)) {
      this.stopRetry();
    } else {
      if (this.wasConnected && !this.userDisconnected) this.startRetry();
      this.wasConnected = false;
    }
  }

  // ---- lists -----------------------------------------------------------------------------

  private async firstLoad(): Promise<void> {
    await this.loadSaved();
    const [, status] = await Promise.all([this.loadSaved(), this.readStatus(null)]);
    if (!this.alive) return;
    if (status === "Disconnected" && this.anyAuto && !this.userDisconnected) this.startRetry();
    this.later(POLL_MS, () => void this.pollSaved());
  }

  private async pollSaved(): Promise<void> {
    await this.loadSaved();
    this.later(POLL_MS, () => void this.pollSaved());
  }

  private async pollPairing(): Promise<void> {
    await this.readPairing();
    this.later(POLL_MS, () => void this.pollPairing());
  }

  async loadSaved(): Promise<void> {
    const seq = ++this.savedSeq;
    let saved: SavedDevice[] | null = null;
    try {
      saved = asSavedDevices(await invoke("ble_saved_devices"));
    } catch {
      return;
    }
    if (this.alive && saved && seq === this.savedSeq) this.set({ saved });
  }

  private async readPairing(): Promise<void> {
    try {
      const reply = await invoke<unknown>("pair_status");
      const pending = !!reply && typeof reply === "object" && (reply as { pending_pair_handshake?: unknown }).pending_pair_handshake === true;
      if (this.alive && pending && !this.state.pairingShown) this.set({ pairingShown: true });
    } catch {
      // the poll never hides the card
    }
  }

  // `ble_status`; `fallback` when it fails (null: the caller cannot tell).
  private async readStatus<F extends LinkStatus | null>(fallback: F): Promise<LinkStatus | F> {
    try {
      return asLinkStatus(await invoke("ble_status"));
    } catch {
      return fallback;
    }
  }

  // ---- retry -----------------------------------------------------------------------------

  private startRetry(): void {
    if (!this.alive) return;
    clock.cancel(this.retryTimer);
    this.set({ retrying: true, countdown: RETRY_SECONDS });
    this.retryTimer = clock.every(1000, () => {
      if (this.state.countdown <= 1) {
        clock.cancel(this.retryTimer);
        this.retryTimer = null;
        this.set({ countdown: 0 });
        void this.autoAttempt();
      } else {
        this.set({ countdown: this.state.countdown - 1 });
      }
    });
  }

  private stopRetry(): void {
    clock.cancel(this.retryTimer);
    this.retryTimer = null;
    if (this.state.retrying || this.state.countdown !== 0) this.set({ retrying: false, countdown: 0 });
  }

  // One connection attempt: the command, then the link status read and shown ("Disconnected"
  // when it cannot be read). Null once the tab has gone.
  private async attempt(cmd: string, args: Record<string, unknown> = {}): Promise<{ s: LinkStatus; failure: string | null } | null> {
    let failure: string | null = null;
    try {
      await invoke(cmd, args);
    } catch (e) {
      failure = errorText(e);
    }
    if (!this.alive) return null;
    const s = await this.readStatus("Disconnected");
    if (!this.alive) return null;
    this.set({ status: s });
    return { s, failure };
  }

  private async autoAttempt(): Promise<void> {
    this.set({ status: "Connecting" });
    const done = await this.attempt("ble_connect");
    if (!done) return;
    const { s, failure } = done;
    if (s === "Connected") {
      this.wasConnected = true;
      this.stopRetry();
    } else if (isTransitional(s)) {
      this.stopRetry();
    } else if (failure === null) {
      if (!this.userDisconnected) this.startRetry();
    } else {
      const cls = this.tellFailure(failure, null);
      if (cls.retried && !this.userDisconnected) this.startRetry();
      else this.stopRetry();
    }
  }

  // A failure's toast; `tone` null: "error" when the class is retried, "warning" when not.
  private tellFailure(err: string, tone: Tone | null) {
    const cls = classify(err);
    showToast({ title: t(cls.title), description: cls.description, tone: tone ?? (cls.retried ? "error" : "warning") });
    return cls;
  }

  private tellIncomplete(s: LinkStatus): void {
    showToast({
      title: t("connectTandri.connectionIncomplete"),
      description: t("connectTandri.currentStatus", { status: s }),
      tone: "error",
    });
  }

  // ---- buttons ---------------------------------------------------------------------------

  // Connect: scan for the phone in the dialog.
  async connect(): Promise<void> {
    this.userDisconnected = false;
    this.stopRetry();
    if (this.state.status !== "Connected") this.set({ status: "Scanning" });
    this.openDialog();
    const s = await this.limit(this.readStatus("Disconnected"), QUICK_STATUS_MS, "").catch(() => "Disconnected" as const);
    if (!this.alive) return;
    if (s === "Connected") this.set({ status: s });
    else if (!isTransitional(s) && this.state.status === "Scanning") this.set({ status: "Disconnected" });
  }

  // Reconnect Now: the saved phone, at once.
  async reconnectNow(): Promise<void> {
    if (this.state.connecting) return;
    this.userDisconnected = false;
    this.stopRetry();
    this.set({ status: "Connecting", connecting: true });
    const done = await this.attempt("ble_connect");
    if (!done) return;
    const { s, failure } = done;
    if (s === "Connected") {
      this.wasConnected = true;
      void this.loadSaved();
      this.stopRetry();
    } else if (!isTransitional(s)) {
      if (failure === null) {
        this.tellIncomplete(s);
        this.startRetry();
      } else if (this.tellFailure(failure, null).retried) {
        this.startRetry();
      }
    }
    this.set({ connecting: false });
  }

  async chooseDevice(device: FoundDevice): Promise<void> {
    if (this.state.connecting) return;
    this.closeDialog();
    this.stopRetry();
    this.userDisconnected = false;
    this.set({ status: "Connecting", connecting: true });
    const done = await this.attempt("ble_connect_device", { deviceId: device.id });
    if (!done) return;
    const { s, failure } = done;
    if (s === "Connected") {
      this.wasConnected = true;
      void this.loadSaved();
    } else if (!isTransitional(s)) {
      if (failure === null) this.tellIncomplete(s);
      else this.tellFailure(failure, null);
    }
    this.set({ connecting: false });
  }

  disconnect(): Promise<void> {
    return this.dropLink(true);
  }

  // Cancel while busy: drop what is under way; a phone set to reconnect gets a new countdown.
  async cancel(): Promise<void> {
    await this.dropLink(false);
    if (this.alive && this.anyAuto) this.startRetry();
  }

  private async dropLink(byUser: boolean): Promise<void> {
    if (this.state.disconnecting) return;
    this.userDisconnected = byUser;
    this.stopRetry();
    this.set({ disconnecting: true });
    try {
      await this.requestDisconnect();
    } catch {
      // the link is taken as down whatever the answer
    }
    if (!this.alive) return;
    this.wasConnected = false;
    this.set({ status: "Disconnected", disconnecting: false });
  }

  async forget(device: SavedDevice): Promise<void> {
    try {
      await invoke("ble_forget_device", { address: device.address });
    } catch {
      return;
    }
    await this.loadSaved();
  }

  async setAutoConnect(device: SavedDevice, enabled: boolean): Promise<void> {
    try {
      await invoke("ble_set_auto_connect", { address: device.address, enabled });
    } catch {
      return;
    }
    if (!this.alive) return;
    this.savedSeq++; // a list read already under way predates the change
    this.set({ saved: this.state.saved.map((d) => (d.address === device.address ? { ...d, auto_connect: enabled } : d)) });
  }

  // ---- pairing card ----------------------------------------------------------------------

  typeCode(text: string): string {
    const code = text.replace(/[^0-9]/g, "").slice(0, CODE_DIGITS);
    this.set({ code });
    return code;
  }

  async submitCode(): Promise<void> {
    const code = this.state.code;
    if (code.length !== CODE_DIGITS || this.state.codeBusy) return;
    this.set({ codeBusy: true });
    try {
      await invoke("pair_submit_code", { code });
      if (!this.alive) return;
      this.set({ code: "", pairingShown: false });
      void this.readPairing();
    } catch (e) {
      if (this.alive) this.tellFailure(errorText(e), "error");
    } finally {
      if (this.alive) this.set({ codeBusy: false });
    }
  }

  async cancelPairing(): Promise<void> {
    if (this.state.codeBusy) return;
    this.set({ codeBusy: true });
    try {
      await invoke("pair_cancel");
      if (this.alive) this.set({ code: "", pairingShown: false });
    } catch (e) {
      if (this.alive) this.tellFailure(errorText(e), "error");
    } finally {
      if (this.alive) this.set({ codeBusy: false });
    }
  }

  // ---- scan dialog -----------------------------------------------------------------------

  openDialog(): void {
    this.set({ dialogOpen: true });
    void this.scan(false);
  }

  // Late results of a running scan are dropped.
  closeDialog(): void {
    this.scanGen++;
    clock.cancel(this.scanTimer);
    this.scanTimer = null;
    this.set({ dialogOpen: false, scan: { ...this.state.scan, scanning: false, countdown: 0 } });
    if (this.state.status === "Scanning") this.set({ status: "Disconnected" });
  }

  // Scan Again: the link is dropped first, so the phone shows up in the scan.
  async scanAgain(): Promise<void> {
    if (this.state.scan.scanning) return;
    const gen = ++this.scanGen;
    this.set({ scan: { ...this.state.scan, scanning: true } });
    try {
      await this.requestDisconnect();
    } catch {
      // scanning shows whether the phone is free
    }
    if (this.alive && gen === this.scanGen) await this.scan(true);
  }

  private async scan(secondTry: boolean): Promise<void> {
    if (!this.alive) return;
    const gen = ++this.scanGen;
    const current = () => this.alive && gen === this.scanGen;
    clock.cancel(this.scanTimer);
    this.set({ scan: { scanning: true, devices: [], error: null, countdown: SCAN_SECONDS } });
    this.scanTimer = clock.every(1000, () => {
      const countdown = Math.max(0, this.state.scan.countdown - 1);
      this.set({ scan: { ...this.state.scan, countdown } });
      if (countdown === 0) {
        clock.cancel(this.scanTimer);
        this.scanTimer = null;
      }
    });
    this.stopRetry();
    this.set({ status: "Scanning" });

    let devices: FoundDevice[] = [];
    let error: string | null = null;
    try {
      devices = asFoundDevices(await this.limit(invoke("ble_scan", { duration: SCAN_SECONDS }), SCAN_LIMIT_MS, SCAN_TIMED_OUT));
    } catch (e) {
      error = errorText(e);
    }
    if (!current()) return;
    if (error !== null && error.includes(ALREADY_LINKED) && !secondTry) {
      try {
        await this.requestDisconnect();
      } catch (e) {
        if (current()) this.endScan([], errorText(e));
        return;
      }
      if (current()) await this.scan(true);
      return;
    }
    this.endScan(devices, error === SCAN_TIMED_OUT ? null : error);
  }

  private endScan(devices: FoundDevice[], error: string | null): void {
    clock.cancel(this.scanTimer);
    this.scanTimer = null;
    this.set({ scan: { scanning: false, devices: error === null ? devices : [], error, countdown: 0 } });
    if (this.state.status === "Scanning") this.set({ status: "Disconnected" });
  }
}
