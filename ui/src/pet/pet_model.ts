// What the pet view knows and does, apart from drawing: the agents' state and the bubble,
// waiting approvals and their decisions, the active pet's sprite sheet, clicks, drags, the
// terminal menu, the hover probe and the hit areas. PetView draws it and hands it the DOM
// measurements it needs through `PetDom`.
import * as bridge from "../bridge";
import * as clock from "../clock";
import { language } from "../i18n";
import { frontendLog, stateTraceLine } from "../frame/trace";
import { bubbleText, isBubbleLevel, type BubbleLevel } from "./bubble_text";
import { sheetUrl } from "./sheet_url";
import { drawnSheetWidth } from "./states";

// What the window is told while no sprite shapes it.
const NO_SPRITE = "{}";

export interface ApprovalItem {
  id: string;
  source: string;
  tool_name: string;
  tool_input: unknown;
  timeout_secs: number;
  elapsed_secs: number;
}

export interface Terminal {
  pid: number;
  source: string;
  state: string;
  cwd_short: string;
  session_id: string;
}

export interface MenuState {
  left: number;
  terminals: Terminal[];
}

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

// The measurements the model needs of the drawn view.
export interface PetDom {
  pageWidth(): number;
  petRightEdge(): number | null; // null while the pet is not drawn
  bubbleRect(): Rect | null;
  hitRects(): number[][]; // [left, top, width, height] of every [data-hit] element of positive size, whole pixels
  drawnRects(): number[][]; // the same of every element that draws something ([data-drawn]), tails included, a radius fifth where rounded
  spriteBox(): number[] | null; // [left, top, width, height] of the pet's sprite, whole pixels; null without one
  shaped(): boolean; // the window is cut to what is drawn (no compositor)
}

export interface PetViewState {
  state: string;
  tool: string | null;
  detail: string | null;
  source: string | null;
  petId: string | null;
  spriteUrl: string | null;
  bubbleLevel: BubbleLevel;
  showBadge: boolean;
  bubbleVisible: boolean;
  approvals: ApprovalItem[];
  countdown: number;
  menu: MenuState | null;
  pressed: boolean;
  cut: boolean;
  expanded: boolean;
}

export const CLICK_MS = 200;
export const CLICK_PX = 5;
export const DRAG_PX = 3;
export const DOUBLE_CLICK_MS = 350;
export const SINGLE_CLICK_DELAY_MS = 280;
export const DONE_BUBBLE_MS = 3000;
export const COLLAPSE_MS = 180;
export const PROBE_MS = 120;
// The view sends the areas on each change and as its elements' sizes settle; this measure is
// only a safety net, and each one forces a layout.
export const HIT_RECTS_MS = 1000;
export const APPROVAL_POLL_MS = 2000;
export const COUNTDOWN_MS = 1000;
export const MENU_GAP = 10;
export const MENU_ROOM = 204 + 8;

const text = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

function asApproval(v: unknown): ApprovalItem | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  if (typeof o.id !== "string") return null;
  return {
    id: o.id,
    source: typeof o.source === "string" ? o.source : "",
    tool_name: typeof o.tool_name === "string" ? o.tool_name : "",
    tool_input: o.tool_input ?? null,
    timeout_secs: num(o.timeout_secs),
    elapsed_secs: num(o.elapsed_secs),
  };
}

function asTerminals(v: unknown): Terminal[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((e): e is Record<string, unknown> => !!e && typeof e === "object")
    .map((o) => ({
      pid: num(o.pid),
      source: typeof o.source === "string" ? o.source : "",
      state: typeof o.state === "string" ? o.state : "",
      cwd_short: typeof o.cwd_short === "string" ? o.cwd_short : "",
      session_id: typeof o.session_id === "string" ? o.session_id : "",
    }));
}

export function countdownOf(item: ApprovalItem | undefined): number {
  return item ? Math.max(0, Math.floor(item.timeout_secs - item.elapsed_secs)) : 0;
}

export function bubbleShown(v: PetViewState): boolean {
  return v.bubbleVisible || v.approvals.length > 0;
}

export class PetModel {
  view: PetViewState = {
    state: "idle",
    tool: null,
    detail: null,
    source: null,
    petId: null,
    spriteUrl: null,
    bubbleLevel: "compact",
    showBadge: true,
    bubbleVisible: false,
    approvals: [],
    countdown: 0,
    menu: null,
    pressed: false,
    cut: false,
    expanded: false,
  };

  private dom: PetDom | null = null;
  private alive = false;
  private stops: (() => void)[] = [];
  private watchers = new Set<(v: PetViewState) => void>();

  private hideTimer: clock.TimerId | null = null;
  private collapseTimer: clock.TimerId | null = null;
  private hitTimer: clock.TimerId | null = null;
  private pollTimer: clock.TimerId | null = null;
  private countdownTimer: clock.TimerId | null = null;
  private singleClickTimer: clock.TimerId | null = null;
  private probeTimer: clock.TimerId | null = null;
  private probeKey: string | null = null;
  private probeInside = false;
  // Whether the cursor is on the window, as the program last said; until it says, it may be.
  private pointerOnWindow = true;

  // The hit and drawn areas last sent, and where the window is for the hover probe (physical
  // outer position and scale factor), kept from the window's own events between probes.
  private sentAreas: string | null = null;
  // The sprite's frame shown (row * columns + column) and what the window was last told of it.
  private spriteFrame = 0;
  // Unknown (null) at start: a page loaded again after its process ended may find the
  // window still shaped to the last one's sprite.
  private sentSprite: string | null = null;
  private place: { x: number; y: number; scale: number } | null = null;

  private sawStateEvent = false;
  private approvalSeq = 0;
  private petSeq = 0;
  private press: { at: number; x: number; y: number } | null = null;
  private stopWatch: (() => void) | null = null;
  private lastClickAt = 0;
  private menuOpening = false;
  private restoring = false;

  // ---- lifecycle ------------------------------------------------------------------------

  start(dom: PetDom): void {
    this.dom = dom;
    this.alive = true;
    this.stops.push(
      bridge.listen("state:change", (p) => this.takeState(p, "state_change")),
      bridge.listen("approval:update", () => {
        frontendLog("mini got approval:update event");
        void this.fetchApprovals();
      }),
      bridge.listen("pet:changed", (p) => void this.loadActivePet(typeof p === "string" ? p : "")),
      bridge.listen("settings:bubble-level", (p) => {
        if (isBubbleLevel(p)) this.set({ bubbleLevel: p });
      }),
      bridge.listen("settings:show-source-badge", (p) => {
        if (typeof p === "boolean") this.set({ showBadge: p });
      }),
      // Hiding the pet empties the program's list: shown again, it hears the areas anew.
      bridge.listen("settings:desktop-pet-hidden", (p) => {
        if (p === false) {
          this.sentAreas = null;
          this.sendHitRects();
        }
      }),
      bridge.listen("window:pointer-inside", (p) => {
        this.pointerOnWindow = p !== false;
        // Off the window the cursor is off the bubble too: no probe is needed to know it.
        if (!this.pointerOnWindow && this.probeInside) {
          this.probeInside = false;
          this.bubbleLeave();
        }
        this.syncProbe();
      }),
      bridge.listen("window:moved", (p) => {
        if (this.place && p && typeof p === "object") {
          const o = p as Record<string, unknown>;
          this.place = { ...this.place, x: num(o.x), y: num(o.y) };
        }
      }),
    );
    bridge.invoke("get_pet_settings").then(
      (s) => {
        if (!this.alive || !s || typeof s !== "object") return;
        const o = s as Record<string, unknown>;
        const patch: Partial<PetViewState> = {};
        if (isBubbleLevel(o.bubble_level)) patch.bubbleLevel = o.bubble_level;
        if (typeof o.show_source_badge === "boolean") patch.showBadge = o.show_source_badge;
        this.set(patch);
      },
      () => undefined,
    );
    bridge.invoke("current_runtime_status").then(
      (status) => {
        // A backfill that comes after a live event would put older news over newer.
        if (this.alive && !this.sawStateEvent) this.applyState(status, "state_backfill");
      },
      () => undefined,
    );
    void this.fetchApprovals();
    void this.loadActivePet("");
    this.hitTimer = clock.every(HIT_RECTS_MS, () => this.sendHitRects());
    this.sendHitRects();
  }

  stop(): void {
    this.alive = false;
    for (const stop of this.stops.splice(0)) stop();
    this.endWatch();
    for (const id of [
      this.hideTimer,
      this.collapseTimer,
      this.hitTimer,
      this.pollTimer,
      this.countdownTimer,
      this.singleClickTimer,
      this.probeTimer,
    ])
      clock.cancel(id);
    this.hideTimer = this.collapseTimer = this.hitTimer = this.pollTimer = null;
    this.countdownTimer = this.singleClickTimer = this.probeTimer = null;
    this.probeKey = null;
    this.sentAreas = null;
    this.sentSprite = null;
    this.place = null;
    this.dom = null;
  }

  subscribe(fn: (v: PetViewState) => void): () => void {
    this.watchers.add(fn);
    return () => this.watchers.delete(fn);
  }

  private set(patch: Partial<PetViewState>): void {
    const before = this.view;
    const next = { ...before, ...patch };
    const textBefore = this.bubbleText(before);
    const textNow = this.bubbleText(next);
    // Any change of the text or of the visibility collapses an expanded bubble.
    if (textBefore !== textNow || before.bubbleVisible !== next.bubbleVisible) {
      if (next.expanded) next.expanded = false;
      clock.cancel(this.collapseTimer);
      this.collapseTimer = null;
    }
    this.view = next;
    this.syncProbe();
    for (const fn of [...this.watchers]) fn(this.view);
  }

  bubbleText(v: PetViewState = this.view): string {
    return bubbleText(language(), v.bubbleLevel, v.state, v.tool, v.detail);
  }

  // ---- state ----------------------------------------------------------------------------

  private takeState(payload: unknown, tag: "state_change"): void {
    this.sawStateEvent = true;
    this.applyState(payload, tag);
  }

  private applyState(payload: unknown, tag: "state_backfill" | "state_change"): void {
    frontendLog(stateTraceLine(tag, payload));
    if (!payload || typeof payload !== "object") return;
    const p = payload as Record<string, unknown>;
    const state = typeof p.state === "string" && p.state !== "" ? p.state : this.view.state;
    const patch: Partial<PetViewState> = {
      state,
      tool: text(p.tool),
      detail: text(p.detail),
      source: text(p.source),
    };
    if (state !== this.view.state) {
      clock.cancel(this.hideTimer);
      this.hideTimer = null;
      if (state === "idle" || state === "offline") {
        patch.bubbleVisible = false;
      } else {
        patch.bubbleVisible = true;
        if (state === "done") {
          this.hideTimer = clock.after(DONE_BUBBLE_MS, () => {
            this.hideTimer = null;
            this.set({ bubbleVisible: false });
          });
        }
      }
    }
    this.set(patch);
    if (state !== "approval") void this.fetchApprovals();
  }

  // ---- approvals --------------------------------------------------------------------------

  async fetchApprovals(): Promise<void> {
    const seq = ++this.approvalSeq;
    let items: ApprovalItem[] = [];
    try {
      const snapshot = (await bridge.invoke("approval_snapshot")) as { items?: unknown } | null;
      const raw = snapshot && Array.isArray(snapshot.items) ? snapshot.items : [];
      items = raw.map(asApproval).filter((i): i is ApprovalItem => i !== null);
      frontendLog(`mini fetchApprovals → ${items.length} items`);
    } catch {
      items = [];
    }
    if (!this.alive || seq !== this.approvalSeq) return;
    this.set({ approvals: items, countdown: countdownOf(items[0]) });
    clock.cancel(this.countdownTimer);
    this.countdownTimer = null;
    if (items.length > 0) {
      if (this.view.countdown > 0) this.countdownTimer = clock.every(COUNTDOWN_MS, () => this.tick());
      if (this.pollTimer === null) this.pollTimer = clock.every(APPROVAL_POLL_MS, () => void this.fetchApprovals());
    } else {
      clock.cancel(this.pollTimer);
      this.pollTimer = null;
    }
  }

  private tick(): void {
    const next = Math.max(0, this.view.countdown - 1);
    if (next === 0) {
      clock.cancel(this.countdownTimer);
      this.countdownTimer = null;
    }
    this.set({ countdown: next });
  }

  // "deny", "allow", "all", or the index of a shown option.
  async decide(item: ApprovalItem, decision: "deny" | "allow" | "all" | number): Promise<void> {
    try {
      if (decision === "all") await bridge.invoke("approval_approve_all");
      else
        await bridge.invoke("approval_resolve", {
          id: item.id,
          decision: typeof decision === "number" ? `answer:${decision}` : decision,
        });
    } catch {
      // The list stays as it was until the fetch below.
    }
    if (this.alive) await this.fetchApprovals();
  }

  // ---- active pet ---------------------------------------------------------------------------

  async loadActivePet(eventId: string): Promise<void> {
    const seq = ++this.petSeq;
    const current = () => this.alive && seq === this.petSeq;
    try {
      let id: string | null = eventId !== "" ? eventId : null;
      if (id === null) {
        const active = await bridge.invoke("zededu_get_active");
        if (!current()) return;
        id = typeof active === "string" && active !== "" ? active : null;
      }
      if (id === null) {
        this.set({ petId: null, spriteUrl: null });
        return;
      }
      const url = await sheetUrl(id, drawnSheetWidth(window.devicePixelRatio));
      if (!current() || url === null) return;
      this.set({ petId: id, spriteUrl: url });
    } catch {
      // A failure keeps the current sprite.
    }
  }

  // ---- hit areas --------------------------------------------------------------------------

  // Measured on each change (and every HIT_RECTS_MS), sent only when they differ from what the
  // program has: a call a few times a second would cost more than the pet's whole animation.
  sendHitRects(): void {
    if (!this.alive || !this.dom) return;
    // The drawn areas shape the window where there is no compositor: the menu's backdrop takes
    // clicks but draws nothing.
    const drawn = this.dom.drawnRects();
    // Until the program knows the sprite's frame, the sprite's box stands for it: a window cut
    // to nothing counts as hidden, and its page stops drawing the frames that would tell it.
    const box = this.view.spriteUrl !== null && !this.spriteTold() ? this.dom.spriteBox() : null;
    if (box) drawn.push(box);
    const areas = { rects: this.dom.hitRects(), drawn };
    const text = JSON.stringify(areas);
    if (text !== this.sentAreas) {
      this.sentAreas = text;
      bridge.invoke("set_pet_hit_rects", areas).catch(() => {
        if (this.sentAreas === text) this.sentAreas = null; // the next measure sends again
      });
    }
    // The sprite's sheet or box may have changed without the areas.
    this.sendSprite();
  }

  // The sprite shows frame `index` (row * columns + column). The program reads each new frame
  // from the window's paint: nothing is sent for it.
  showFrame(index: number): void {
    this.spriteFrame = index;
  }

  // Without a compositor the window follows the sprite's own pixels: the program knows the
  // shape of each frame of the sheet it served and reads which one the view paints, so it is
  // told the sheet and the sprite's box when they change, with the frame shown then (a notice
  // without a reply), and while a compositor runs, once, that there is no sprite.
  sendSprite(): void {
    if (!this.alive || !this.dom) return;
    const sheet = this.view.spriteUrl;
    const box = sheet !== null && this.dom.shaped() ? this.dom.spriteBox() : null;
    const args = box ? { sheet, box, frame: this.spriteFrame } : {};
    const text = box ? JSON.stringify({ sheet, box }) : NO_SPRITE;
    if (text === this.sentSprite) return;
    const told = this.spriteTold();
    this.sentSprite = text;
    bridge.notify("host.sprite_frame", args);
    if (this.spriteTold() !== told) this.sendHitRects();
  }

  private spriteTold(): boolean {
    return this.sentSprite !== null && this.sentSprite !== NO_SPRITE;
  }

  // ---- press, click, double click, drag -----------------------------------------------------

  pressPet(screenX: number, screenY: number): void {
    if (this.view.menu) this.closeMenu();
    this.endWatch();
    this.press = { at: clock.now(), x: screenX, y: screenY };
    frontendLog(`pet mouseDown screen=${screenX},${screenY}`);
    this.set({ pressed: true });
    this.startWatch(screenX, screenY);
  }

  releasePet(screenX: number, screenY: number): void {
    const press = this.press;
    frontendLog(`pet mouseUp screen=${screenX},${screenY} hasDown=${press !== null}`);
    if (!press) return;
    this.press = null;
    this.set({ pressed: false });
    const elapsed = clock.now() - press.at;
    const dx = Math.abs(screenX - press.x);
    const dy = Math.abs(screenY - press.y);
    frontendLog(`pet click check elapsed=${elapsed} dx=${dx} dy=${dy}`);
    if (elapsed < CLICK_MS && dx < CLICK_PX && dy < CLICK_PX) this.click();
  }

  private click(): void {
    const t = clock.now();
    if (this.singleClickTimer !== null && t - this.lastClickAt < DOUBLE_CLICK_MS) {
      clock.cancel(this.singleClickTimer);
      this.singleClickTimer = null;
      this.lastClickAt = 0;
      frontendLog("pet double-click → open_panel");
      bridge.invoke("open_panel").catch(() => undefined);
      return;
    }
    this.lastClickAt = t;
    clock.cancel(this.singleClickTimer);
    this.singleClickTimer = clock.after(SINGLE_CLICK_DELAY_MS, () => {
      this.singleClickTimer = null;
      void this.singleClick();
    });
  }

  private async singleClick(): Promise<void> {
    let terminals: Terminal[] | null = null;
    try {
      terminals = asTerminals(await bridge.invoke("list_active_terminals"));
    } catch {
      terminals = null;
    }
    if (!this.alive) return;
    if (terminals && terminals.length > 1) {
      frontendLog(`pet single-click → multiple terminals (${terminals.length}) → open_terminal_menu`);
      this.openMenu(terminals);
      return;
    }
    frontendLog("pet single-click → focus_terminal");
    try {
      await bridge.invoke("focus_terminal");
      frontendLog("pet focus_terminal OK");
    } catch (e) {
      frontendLog(`pet focus_terminal failed: ${bridge.errorText(e)} → open_panel`);
      bridge.invoke("open_panel").catch(() => undefined);
    }
  }

  // The drag watch follows the mouse over the whole page until the button is up or the
  // window loses focus; the first move beyond 3 px hands the move to the window.
  private startWatch(x0: number, y0: number): void {
    const onMove = (e: MouseEvent) => {
      if (Math.abs(e.screenX - x0) > DRAG_PX || Math.abs(e.screenY - y0) > DRAG_PX) {
        this.endWatch();
        this.press = null;
        this.set({ pressed: false });
        void this.drag();
      }
    };
    // The pet's own release has run by now (it bubbles up to the window last); a release
    // elsewhere ends the press.
    const onUp = () => {
      this.endWatch();
      this.press = null;
      if (this.view.pressed) this.set({ pressed: false });
    };
    const onBlur = () => this.endWatch();
    const stopFocus = bridge.listen("window:focus", (focused) => {
      if (focused === false) onBlur();
    });
    window.addEventListener("mousemove", onMove);
    window.addEventListener("mouseup", onUp);
    window.addEventListener("blur", onBlur);
    this.stopWatch = () => {
      window.removeEventListener("mousemove", onMove);
      window.removeEventListener("mouseup", onUp);
      window.removeEventListener("blur", onBlur);
      stopFocus();
    };
  }

  private endWatch(): void {
    const stop = this.stopWatch;
    this.stopWatch = null;
    stop?.();
  }

  private async drag(): Promise<void> {
    try {
      await bridge.startDragging();
    } catch {
      return;
    }
    try {
      const [pos, scale] = await Promise.all([bridge.outerPosition(), bridge.scaleFactor()]);
      const s = typeof scale === "number" && scale > 0 ? scale : 1;
      await bridge.invoke("save_pet_position", { x: num(pos?.x) / s, y: num(pos?.y) / s });
    } catch {
      // The window stays where the user put it; only its next start misses the place.
    }
    bridge.invoke("pet_relinquish_focus").catch(() => undefined);
  }

  // ---- menu -------------------------------------------------------------------------------

  async rightClick(): Promise<void> {
    if (this.view.menu || this.restoring || this.menuOpening) return;
    this.menuOpening = true;
    let terminals: Terminal[] = [];
    try {
      terminals = asTerminals(await bridge.invoke("list_active_terminals"));
    } catch {
      terminals = [];
    }
    this.menuOpening = false;
    if (this.alive) this.openMenu(terminals);
  }

  private openMenu(terminals: Terminal[]): void {
    if (this.view.menu || !this.dom) return;
    const width = this.dom.pageWidth();
    const right = this.dom.petRightEdge() ?? width / 2;
    const left = Math.round(right + MENU_GAP);
    const extraWidth = Math.max(0, Math.ceil(left + MENU_ROOM - width));
    bridge.invoke("pet_expand_for_menu", { extraWidth, extraHeight: 0 }).catch(() => undefined);
    this.set({ menu: { left, terminals } });
  }

  closeMenu(): void {
    if (!this.view.menu) return;
    this.restoring = true;
    this.set({ menu: null });
    bridge
      .invoke("pet_restore_size")
      .catch(() => undefined)
      .finally(() => {
        this.restoring = false;
      });
  }

  // An item closes the menu before its action runs.
  choose(action: () => Promise<unknown>): void {
    this.closeMenu();
    action().catch(() => undefined);
  }

  // ---- bubble hover and the probe -----------------------------------------------------------

  setCut(cut: boolean): void {
    if (cut !== this.view.cut) this.set({ cut });
  }

  bubbleEnter(): void {
    clock.cancel(this.collapseTimer);
    this.collapseTimer = null;
    if (this.view.cut && !this.view.expanded) this.set({ expanded: true });
  }

  bubbleLeave(): void {
    if (!this.view.expanded) return;
    clock.cancel(this.collapseTimer);
    this.collapseTimer = clock.after(COLLAPSE_MS, () => {
      this.collapseTimer = null;
      this.set({ expanded: false });
    });
  }

  // One probe chain per shown text: it runs while the state bubble shows, no approval waits
  // and the cursor is on the window.
  private syncProbe(): void {
    const v = this.view;
    const key =
      this.alive && this.pointerOnWindow && v.bubbleVisible && v.approvals.length === 0 ? this.bubbleText(v) : null;
    if (key === this.probeKey) return;
    clock.cancel(this.probeTimer);
    this.probeTimer = null;
    this.probeKey = key;
    this.probeInside = false;
    if (key !== null) this.scheduleProbe(key);
  }

  private scheduleProbe(key: string): void {
    this.probeTimer = clock.after(PROBE_MS, () => {
      this.probeTimer = null;
      void this.probe(key);
    });
  }

  private async readPlace(): Promise<{ x: number; y: number; scale: number }> {
    const [pos, scale] = await Promise.all([bridge.outerPosition(), bridge.scaleFactor()]);
    const place = { x: num(pos?.x), y: num(pos?.y), scale: typeof scale === "number" && scale > 0 ? scale : 1 };
    if (this.alive) this.place = place;
    return place;
  }

  private async probe(key: string): Promise<void> {
    try {
      // The window's place is read once; its moves come as events.
      const [mouse, place] = await Promise.all([
        bridge.invoke<{ x: number; y: number }>("get_global_mouse_position"),
        this.place ?? this.readPlace(),
      ]);
      if (key !== this.probeKey || !this.dom) return;
      const x = num(mouse?.x) - place.x / place.scale;
      const y = num(mouse?.y) - place.y / place.scale;
      const r = this.dom.bubbleRect();
      const inside = !!r && x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
      if (inside) {
        this.probeInside = true;
        this.bubbleEnter();
      } else if (this.probeInside) {
        this.probeInside = false;
        this.bubbleLeave();
      }
    } catch {
      // A failed probe is skipped; the next one runs as planned and reads the place again.
      this.place = null;
    }
    if (key === this.probeKey && this.probeTimer === null) this.scheduleProbe(key);
  }
}
