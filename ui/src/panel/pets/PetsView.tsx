// The pet library tab: the user's pets as animated previews, the active pet, removal, pages,
// downloading from a pet page link or a ZIP address, and the two bubble settings of the pet
// window, which reach it at once through page events.
//
// Props: `onNeedAccount`, called when a download needs a signed-in account; the panel frame
// selects its `account` tab. Mount it while the tab is selected; each mount loads afresh.
import "../../styles/switch.css";
import "./pets.css";

import { useRef } from "preact/hooks";

import * as bridge from "../../bridge";
import { Store, useModel, useStore } from "../../frame/store";
import { showToast } from "../../frame/toasts";
import { t, useLanguage } from "../../i18n";
import { BadgeChip } from "../../pet/Badge";
import { badgeFor, useToolConfigs, type ToolConfigs } from "../../pet/badges";
import { BUBBLE_LEVELS, isBubbleLevel, type BubbleLevel } from "../../pet/bubble_text";
import { sheetUrl } from "../../pet/sheet_url";
import { SpritePlayer } from "../../pet/SpritePlayer";
import { FRAME_HEIGHT, FRAME_WIDTH, STATE_TABLE, stateFps, type PetState } from "../../pet/states";

export interface PetsViewProps {
  onNeedAccount: () => void;
}

export interface PetMeta {
  id: string;
  displayName?: string;
  author?: string;
  fps?: number;
  frameWidth?: number;
  frameHeight?: number;
}

export interface PetEntry {
  meta: PetMeta;
  installed: boolean;
}

export const PAGE_SIZE = 10;
export const PREVIEW_SCALE = 0.35;
export const IDLE_FPS = 3; // every pet but the active one
export const ACCENT = "#5ab0f7";
export const PREVIEW_STATES: readonly PetState[] = [
  "idle",
  "working",
  "done",
  "thinking",
  "error",
  "approval",
  "juggling",
  "compacting",
  "offline",
];
// Not translated: the sample shows what each level adds.
export const SAMPLE_TEXT: Record<BubbleLevel, string> = {
  minimal: "Working",
  compact: "Working — Bash",
  detailed: "Working — Bash git status",
};
const SAMPLE_SOURCE = "claude-code";
const STAGES: Record<string, "zededuPanel.stageResolve" | "zededuPanel.stageDownload" | "zededuPanel.stageSync" | "zededuPanel.stageDone"> = {
  resolve: "zededuPanel.stageResolve",
  download: "zededuPanel.stageDownload",
  sync: "zededuPanel.stageSync",
  done: "zededuPanel.stageDone",
};
const LEVEL_KEYS = {
  minimal: "zededu.bubbleMinimal",
  compact: "zededu.bubbleCompact",
  detailed: "zededu.bubbleDetailed",
} as const;

const positive = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : null);
const textOr = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);

export function asPetEntry(v: unknown): PetEntry | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  const m = o.meta && typeof o.meta === "object" ? (o.meta as Record<string, unknown>) : null;
  if (!m || typeof m.id !== "string" || m.id === "") return null;
  return {
    meta: {
      id: m.id,
      displayName: textOr(m.displayName),
      author: textOr(m.author),
      fps: positive(m.fps) ?? undefined,
      frameWidth: positive(m.frameWidth) ?? undefined,
      frameHeight: positive(m.frameHeight) ?? undefined,
    },
    installed: o.installed === true,
  };
}

// The rate of a preview: the active pet at its own rate (the state's when it gives none).
export function previewFps(meta: PetMeta, active: boolean, state: PetState): number {
  if (!active) return IDLE_FPS;
  return meta.fps ?? stateFps(state);
}

export const pageCount = (n: number): number => Math.max(1, Math.ceil(n / PAGE_SIZE));

export interface PetsState {
  pets: PetEntry[];
  active: string | null;
  urls: Record<string, string>;
  previewState: PetState;
  level: BubbleLevel;
  showBadge: boolean;
  address: string;
  installing: boolean;
  stage: string;
  error: string;
  confirming: string | null;
  page: number;
}

export class PetsModel {
  readonly store = new Store<PetsState>({
    pets: [],
    active: null,
    urls: {},
    previewState: "idle",
    level: "compact",
    showBadge: true,
    address: "",
    installing: false,
    stage: "",
    error: "",
    confirming: null,
    page: 0,
  });
  private alive = false;
  private loadSeq = 0;
  private starting = false;
  private stops: (() => void)[] = [];

  constructor(private readonly needAccount: () => void) {}

  private set(patch: Partial<PetsState>): void {
    if (this.alive) this.store.set(patch);
  }

  start(): void {
    this.alive = true;
    this.stops.push(
      bridge.listen("zededu:install-progress", (p) => {
        if (!this.store.state.installing) return;
        const key = typeof p === "string" && Object.hasOwn(STAGES, p) ? STAGES[p] : null;
        this.set({ stage: key ? t(key) : "" });
      }),
    );
    void this.load();
    bridge.invoke("get_pet_settings").then(
      (v) => {
        const o = v && typeof v === "object" ? (v as Record<string, unknown>) : {};
        const patch: Partial<PetsState> = {};
        if (isBubbleLevel(o.bubble_level)) patch.level = o.bubble_level;
        if (typeof o.show_source_badge === "boolean") patch.showBadge = o.show_source_badge;
        this.set(patch);
      },
      () => undefined,
    );
  }

  stop(): void {
    this.alive = false;
    this.loadSeq++;
    for (const stop of this.stops.splice(0)) stop();
  }

  // The list and the active pet together; then, without holding up the caller, each pet's
  // sheet in turn. A newer load stops an older one's sheets.
  async load(): Promise<void> {
    const seq = ++this.loadSeq;
    const current = () => this.alive && seq === this.loadSeq;
    let list: unknown;
    let active: unknown;
    try {
      [list, active] = await Promise.all([bridge.invoke("zededu_list"), bridge.invoke("zededu_get_active")]);
    } catch {
      if (!current()) return;
      const text = t("zededu.accountStatusFailed");
      this.set({ error: text });
      showToast({ title: text, tone: "error" });
      return;
    }
    if (!current()) return;
    const pets = Array.isArray(list) ? list.map(asPetEntry).filter((p): p is PetEntry => p !== null) : [];
    const page = Math.min(this.store.state.page, pageCount(pets.length) - 1);
    this.set({ pets, active: typeof active === "string" && active !== "" ? active : null, page });
    void this.loadSheets(pets, current);
  }

  private async loadSheets(pets: PetEntry[], current: () => boolean): Promise<void> {
    const urls: Record<string, string> = {};
    for (const pet of pets) {
      try {
        const url = await sheetUrl(pet.meta.id);
        if (!current()) return;
        if (url !== null) urls[pet.meta.id] = url;
        this.set({ urls: { ...urls } });
      } catch {
        if (!current()) return;
      }
    }
  }

  setPreviewState(previewState: PetState): void {
    this.set({ previewState });
  }

  async chooseLevel(level: BubbleLevel): Promise<void> {
    this.set({ level });
    try {
      await bridge.invoke("save_pet_settings", { bubbleLevel: level, showSourceBadge: this.store.state.showBadge });
      await bridge.emit("settings:bubble-level", level);
    } catch {
      // Not told.
    }
  }

  async toggleBadge(): Promise<void> {
    const showBadge = !this.store.state.showBadge;
    this.set({ showBadge });
    try {
      await bridge.invoke("save_pet_settings", { bubbleLevel: this.store.state.level, showSourceBadge: showBadge });
      await bridge.emit("settings:show-source-badge", showBadge);
    } catch {
      // Not told.
    }
  }

  async choose(id: string): Promise<void> {
    try {
      await bridge.invoke("zededu_set_active", { id });
      if (!this.alive) return;
      this.set({ active: id });
      await bridge.emit("pet:changed", id);
    } catch {
      // A failure changes nothing.
    }
  }

  askRemove(id: string | null): void {
    this.set({ confirming: id });
  }

  async remove(id: string): Promise<void> {
    this.set({ confirming: null });
    try {
      await bridge.invoke("zededu_uninstall", { id });
      if (!this.alive) return;
      await this.load();
      await bridge.emit("pet:changed", "").catch(() => undefined);
    } catch (e) {
      this.failed(e);
    }
  }

  setPage(page: number): void {
    const last = pageCount(this.store.state.pets.length) - 1;
    this.set({ page: Math.max(0, Math.min(last, page)) });
  }

  setAddress(address: string): void {
    this.set({ address });
  }

  private failed(e: unknown): void {
    if (!this.alive) return;
    const text = bridge.errorText(e);
    this.set({ error: text });
    showToast({ title: text, tone: "error" });
  }

  async install(): Promise<void> {
    const url = this.store.state.address.trim();
    if (url === "" || this.store.state.installing || this.starting) return;
    this.starting = true;
    try {
      let bound: unknown = undefined;
      try {
        const status = await bridge.invoke<Record<string, unknown> | null>("account_status");
        bound = status && typeof status === "object" ? status.bound : undefined;
      } catch {
        // An unknown account does not stop the download; the library itself answers.
      }
      if (!this.alive) return;
      if (bound === false) {
        const title = t("zededuPanel.loginRequired");
        this.set({ error: title });
        showToast({ title, description: t("zededuPanel.loginRequiredDesc"), tone: "warning" });
        this.needAccount();
        return;
      }
      this.set({ installing: true, stage: t("zededuPanel.stageResolve"), error: "" });
      try {
        const pet = asPetEntry(await bridge.invoke("zededu_install", { url }));
        if (!this.alive) return;
        this.set({ address: "" });
        await this.load();
        if (!this.alive) return;
        const id = pet?.meta.id ?? null;
        if (id !== null && id === this.store.state.active) await bridge.emit("pet:changed", id).catch(() => undefined);
        showToast({
          title: t("zededuPanel.stageDone"),
          description: t("zededuPanel.addedToLibrary", { name: pet?.meta.displayName ?? id ?? "" }),
          tone: "success",
        });
      } catch (e) {
        this.failed(e);
      } finally {
        this.set({ installing: false, stage: "" });
      }
    } finally {
      this.starting = false;
    }
  }
}

// ---- drawing -------------------------------------------------------------------------------

function TrashIcon() {
  return (
    <svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true">
      <path
        d="M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.6 8.5h5.8l.6-8.5"
        fill="none"
        stroke="currentColor"
        stroke-width="1.4"
        stroke-linecap="round"
        stroke-linejoin="round"
      />
    </svg>
  );
}

function TickIcon() {
  return (
    <svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true">
      <path d="M3 8.5l3 3 7-7" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" />
    </svg>
  );
}

function CrossIcon() {
  return (
    <svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true">
      <path d="M4 4l8 8M12 4l-8 8" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" />
    </svg>
  );
}

function Chevron({ left }: { left?: boolean }) {
  return (
    <svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true">
      <path
        d={left ? "M10 3L5 8l5 5" : "M6 3l5 5-5 5"}
        fill="none"
        stroke="currentColor"
        stroke-width="1.8"
        stroke-linecap="round"
        stroke-linejoin="round"
      />
    </svg>
  );
}

interface CardProps {
  model: PetsModel;
  pet: PetEntry;
  s: PetsState;
  configs: ToolConfigs;
}

function PetCard({ model, pet, s, configs }: CardProps) {
  const { meta } = pet;
  const active = meta.id === s.active;
  const style = STATE_TABLE[s.previewState];
  const url = Object.hasOwn(s.urls, meta.id) ? s.urls[meta.id] : null;
  const name = meta.displayName ?? meta.id;
  const stop = (e: Event) => e.stopPropagation();
  return (
    <div
      class={active ? "pet-card active" : "pet-card"}
      role="button"
      tabIndex={0}
      aria-pressed={active}
      data-pet-id={meta.id}
      onClick={() => void model.choose(meta.id)}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget || (e.key !== "Enter" && e.key !== " ")) return;
        e.preventDefault();
        void model.choose(meta.id);
      }}
    >
      {pet.installed ? (
        <div class="pet-card-remove" onClick={stop} onKeyDown={stop}>
          {s.confirming === meta.id ? (
            <>
              <button type="button" class="pet-remove-confirm" aria-label="OK" onClick={() => void model.remove(meta.id)}>
                <TickIcon />
              </button>
              <button type="button" class="pet-remove-cancel" aria-label="Cancel" onClick={() => model.askRemove(null)}>
                <CrossIcon />
              </button>
            </>
          ) : (
            <button type="button" class="pet-remove" aria-label="Delete" onClick={() => model.askRemove(meta.id)}>
              <TrashIcon />
            </button>
          )}
        </div>
      ) : null}
      {active ? <span class="pet-card-dot" /> : null}
      <div class="pet-sample-wrap">
        <div class="bubble sample-bubble" style={{ "--glow": style.color }}>
          <span class="state-dot" style={{ background: style.color }} />
          {s.showBadge ? <BadgeChip badge={badgeFor(SAMPLE_SOURCE, configs)} /> : null}
          <span class="sample-text">{SAMPLE_TEXT[s.level]}</span>
        </div>
      </div>
      <div class="pet-preview">
        {url ? (
          <SpritePlayer
            url={url}
            row={style.row}
            frames={style.frames}
            fps={previewFps(meta, active, s.previewState)}
            scale={PREVIEW_SCALE}
            frameWidth={meta.frameWidth ?? FRAME_WIDTH}
            frameHeight={meta.frameHeight ?? FRAME_HEIGHT}
          />
        ) : null}
      </div>
      <div class="pet-name" title={name}>
        {name}
      </div>
      {meta.author ? <div class="pet-author">{t("zededu.by", { author: meta.author })}</div> : null}
    </div>
  );
}

export function PetsView({ onNeedAccount }: PetsViewProps) {
  useLanguage();
  const configs = useToolConfigs();
  const needAccount = useRef(onNeedAccount);
  needAccount.current = onNeedAccount;
  const model = useModel(() => new PetsModel(() => needAccount.current()));
  const s = useStore(model.store);

  const pages = pageCount(s.pets.length);
  const shown = s.pets.slice(s.page * PAGE_SIZE, (s.page + 1) * PAGE_SIZE);
  const blank = s.address.trim() === "";
  return (
    <div class="pets-view">
      <div class="pets-settings">
        <div class="pets-setting">
          <span class="pets-setting-label">{t("zededu.statePreview")}</span>
          <div class="chips">
            {PREVIEW_STATES.map((st) => (
              <button
                type="button"
                key={st}
                class={st === s.previewState ? "chip chosen" : "chip"}
                style={st === s.previewState ? { background: STATE_TABLE[st].color, borderColor: STATE_TABLE[st].color } : undefined}
                aria-pressed={st === s.previewState}
                onClick={() => model.setPreviewState(st)}
              >
                {t(`state.${st}`)}
              </button>
            ))}
          </div>
        </div>
        <div class="pets-setting">
          <span class="pets-setting-label">{t("zededu.bubbleLevel")}</span>
          <div class="chips">
            {BUBBLE_LEVELS.map((level) => (
              <button
                type="button"
                key={level}
                class={level === s.level ? "chip chosen accent" : "chip"}
                aria-pressed={level === s.level}
                onClick={() => void model.chooseLevel(level)}
              >
                {t(LEVEL_KEYS[level])}
              </button>
            ))}
          </div>
        </div>
        <div class="pets-setting">
          <span class="pets-setting-label">{t("zededu.sourceBadge")}</span>
          <button
            type="button"
            role="switch"
            class={s.showBadge ? "switch on" : "switch"}
            aria-checked={s.showBadge}
            aria-label={t("zededu.sourceBadge")}
            onClick={() => void model.toggleBadge()}
          >
            <span class="switch-knob" />
          </button>
          <span class="pets-switch-label">{t(s.showBadge ? "zededu.badgeOn" : "zededu.badgeOff")}</span>
        </div>
      </div>
      {s.pets.length === 0 ? (
        <div class="pets-empty">{t("zededu.noPets")}</div>
      ) : (
        <div class="pets-grid">
          {shown.map((pet) => (
            <PetCard key={pet.meta.id} model={model} pet={pet} s={s} configs={configs} />
          ))}
        </div>
      )}
      {s.pets.length > PAGE_SIZE ? (
        <div class="pets-pager">
          <button type="button" class="pager-button" aria-label="Previous" disabled={s.page === 0} onClick={() => model.setPage(s.page - 1)}>
            <Chevron left />
          </button>
          <span class="pager-label">{`${s.page + 1} / ${pages}`}</span>
          <button
            type="button"
            class="pager-button"
            aria-label="Next"
            disabled={s.page >= pages - 1}
            onClick={() => model.setPage(s.page + 1)}
          >
            <Chevron />
          </button>
        </div>
      ) : null}
      <div class="pets-download">
        <div class="pets-download-row">
          <input
            type="text"
            class="pets-address"
            placeholder={t("zededu.urlPlaceholder")}
            value={s.address}
            onInput={(e) => model.setAddress(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") void model.install();
            }}
          />
          <button type="button" class="pets-install" disabled={s.installing || blank} onClick={() => void model.install()}>
            {s.installing ? "…" : t("zededu.install")}
          </button>
        </div>
        {s.installing && s.stage ? <div class="pets-stage">{s.stage}</div> : null}
        {s.error ? <div class="pets-error">{s.error}</div> : null}
      </div>
    </div>
  );
}
