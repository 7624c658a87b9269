// The settings tab: appearance, language, launch at login, hiding the desktop pet, the
// command-line launcher, the recommended tmux configuration and the program's version.
//
// Props: none. Mount it while the tab is selected; each mount reads the values afresh.
import "../../styles/switch.css";
import "./settings.css";

import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";

import * as bridge from "../../bridge";
import { Store, useModel, useStore } from "../../frame/store";
import { chooseTheme, followSystemThemeChanges, storedThemeMode, type ThemeMode } from "../../frame/theme";
import { showToast } from "../../frame/toasts";
import { chooseLanguage, language, storedLanguage, t, useLanguage, type Lang } from "../../i18n";

// Fixed values of this system, as the texts name them. CLIP is the program the managed
// ~/.tmux.conf pipes copies to.
export const CLIP = "xclip -selection clipboard";
export const PASTE = "Ctrl+V";
export const TMUX_INSTALL = "sudo apt install tmux";
export const XCLIP_INSTALL = "sudo apt install xclip";
export const RUN_EXAMPLE = "nimbet run claude";

// installed: `nimbet run` works in a terminal; removable: what answers it is a launcher copy
// that Uninstall removes (a system-wide or per-user desktop program is never removed here).
export interface CliStatus {
  installed: boolean;
  removable: boolean;
  tmux_available: boolean;
  tmux_conf_exists: boolean;
  xclip_available: boolean;
}

export interface SettingsState {
  autostart: boolean;
  autostartBusy: boolean;
  petHidden: boolean;
  petHiddenBusy: boolean;
  focusStatus: Record<string, unknown> | null;
  cli: CliStatus;
  cliBusy: "install" | "uninstall" | null;
  applying: boolean;
  version: string;
}

const asText = (v: unknown): string => (typeof v === "string" ? v : v == null ? "" : String(v));

// The status fields that are booleans; the others keep what is shown.
function cliStatusOf(v: unknown, shown: CliStatus): CliStatus {
  const o = v && typeof v === "object" ? (v as Record<string, unknown>) : {};
  const pick = (k: keyof CliStatus) => (typeof o[k] === "boolean" ? (o[k] as boolean) : shown[k]);
  return {
    installed: pick("installed"),
    removable: pick("removable"),
    tmux_available: pick("tmux_available"),
    tmux_conf_exists: pick("tmux_conf_exists"),
    xclip_available: pick("xclip_available"),
  };
}

export class SettingsModel {
  readonly store = new Store<SettingsState>({
    autostart: false,
    autostartBusy: false,
    petHidden: false,
    petHiddenBusy: false,
    focusStatus: null,
    cli: { installed: false, removable: false, tmux_available: true, tmux_conf_exists: false, xclip_available: true },
    cliBusy: null,
    applying: false,
    version: "",
  });
  private alive = false;
  private stops: (() => void)[] = [];

  private set(patch: Partial<SettingsState>): void {
    if (this.alive) this.store.set(patch);
  }

  start(): void {
    this.alive = true;
    this.stops.push(
      bridge.listen("settings:desktop-pet-hidden", (p) => {
        if (typeof p === "boolean") this.set({ petHidden: p });
      }),
    );
    bridge.appVersion().then((v) => typeof v === "string" && this.set({ version: v }), () => undefined);
    bridge.invoke("autostart_enabled").then((v) => typeof v === "boolean" && this.set({ autostart: v }), () => undefined);
    bridge.invoke("get_pet_settings").then(
      (v) => {
        const hidden = v && typeof v === "object" ? (v as Record<string, unknown>).desktop_pet_hidden : undefined;
        if (typeof hidden === "boolean") this.set({ petHidden: hidden });
      },
      () => undefined,
    );
    bridge.invoke("single_window_focus_status").then(
      (v) => v && typeof v === "object" && this.set({ focusStatus: v as Record<string, unknown> }),
      () => undefined,
    );
    void this.readCliStatus();
  }

  stop(): void {
    this.alive = false;
    for (const stop of this.stops.splice(0)) stop();
  }

  private async readCliStatus(): Promise<void> {
    try {
      const v = await bridge.invoke("cli_install_status");
      this.set({ cli: cliStatusOf(v, this.store.state.cli) });
    } catch {
      // The values shown stay.
    }
  }

  async toggleAutostart(): Promise<void> {
    const s = this.store.state;
    if (s.autostartBusy) return;
    const enabled = !s.autostart;
    this.set({ autostartBusy: true });
    try {
      await bridge.invoke("autostart_set", { enabled });
      this.set({ autostart: enabled });
    } catch {
      // Not told: the switch keeps what is true.
    } finally {
      this.set({ autostartBusy: false });
    }
  }

  // Saves the pet settings as read with only the hidden flag changed; without a read there is
  // nothing to save them from, so a failed read is told like a failed save.
  async togglePetHidden(): Promise<void> {
    const s = this.store.state;
    if (s.petHiddenBusy) return;
    const hidden = !s.petHidden;
    this.set({ petHiddenBusy: true });
    try {
      const read = await bridge.invoke<Record<string, unknown> | null>("get_pet_settings");
      const o = read && typeof read === "object" ? read : {};
      await bridge.invoke("save_pet_settings", {
        bubbleLevel: o.bubble_level,
        showSourceBadge: o.show_source_badge,
        singleWindowFocus: o.single_window_focus,
        desktopPetHidden: hidden,
      });
      this.set({ petHidden: hidden });
    } catch (e) {
      if (this.alive) showToast({ title: t("settingsPanel.saveFailed"), description: bridge.errorText(e), tone: "error" });
    } finally {
      this.set({ petHiddenBusy: false });
    }
  }

  async installCli(): Promise<void> {
    if (this.store.state.cliBusy) return;
    this.set({ cliBusy: "install" });
    try {
      const title = asText(await bridge.invoke("install_cli_to_path"));
      await this.readCliStatus();
      if (!this.alive) return;
      const cli = this.store.state.cli;
      let tail: string;
      let tone: "warning" | "success";
      let action: { label: string; run: () => void };
      if (!cli.tmux_available) {
        tail = t("cliToast.installPrompt", { command: TMUX_INSTALL });
        tone = "warning";
        action = { label: t("cliToast.copyInstallCommand"), run: () => void bridge.copyText(TMUX_INSTALL).catch(() => undefined) };
      } else if (cli.tmux_conf_exists) {
        tail = t("cliToast.confDetected");
        tone = "success";
        action = { label: t("cliToast.copyCommand"), run: () => void bridge.copyText(RUN_EXAMPLE).catch(() => undefined) };
      } else {
        tail = t("cliToast.applyHint");
        tone = "success";
        action = { label: t("cliToast.applyNow"), run: () => void this.applyTmux() };
      }
      showToast({ title, description: `${t("cliToast.usage")}\n${tail}`, tone, duration: 0, action });
    } catch (e) {
      if (this.alive) showToast({ title: t("settingsPanel.installFailed"), description: bridge.errorText(e), tone: "error" });
    } finally {
      this.set({ cliBusy: null });
    }
  }

  async uninstallCli(): Promise<void> {
    if (this.store.state.cliBusy) return;
    this.set({ cliBusy: "uninstall" });
    try {
      const title = asText(await bridge.invoke("uninstall_cli_from_path"));
      if (this.alive) showToast({ title, tone: "success" });
      await this.readCliStatus();
    } catch (e) {
      if (this.alive) showToast({ title: t("settingsPanel.uninstallFailed"), description: bridge.errorText(e), tone: "error" });
    } finally {
      this.set({ cliBusy: null });
    }
  }

  async applyTmux(): Promise<void> {
    if (this.store.state.applying) return;
    this.set({ applying: true });
    try {
      const title = asText(await bridge.invoke("apply_tmux_config"));
      await this.readCliStatus();
      if (this.alive)
        showToast({
          title,
          description: withXclipHint(t("settingsPanel.tmuxApplySuccessDesc", { paste: PASTE, clip: CLIP }), this.store.state.cli),
          tone: this.store.state.cli.xclip_available ? "success" : "warning",
        });
    } catch (e) {
      if (this.alive)
        showToast({ title: t("settingsPanel.tmuxConfigNotWritten"), description: bridge.errorText(e), tone: "warning" });
    } finally {
      this.set({ applying: false });
    }
  }
}

// The texts of the launcher and tmux rows for a status.
export function cliDescription(cli: CliStatus): string {
  if (!cli.installed) return t("settingsPanel.cliInstall");
  if (!cli.tmux_available) return t("settingsPanel.cliInstalledNoTmux");
  return t(cli.removable ? "settingsPanel.cliInstalled" : "settingsPanel.cliOnPath");
}

// The text followed by how to get xclip when it is missing (the copy bindings need it); the
// English hint brings its own leading space.
function withXclipHint(text: string, cli: CliStatus): string {
  return cli.xclip_available ? text : text + t("settingsPanel.xclipMissing", { installCmd: XCLIP_INSTALL });
}

export function tmuxDescription(cli: CliStatus): string {
  if (cli.tmux_conf_exists) return withXclipHint(t("settingsPanel.tmuxConfExistsDesc", { clip: CLIP }), cli);
  if (cli.tmux_available) return withXclipHint(t("settingsPanel.tmuxApplyHintDesc", { paste: PASTE, clip: CLIP }), cli);
  return t("settingsPanel.tmuxNeedsInstallDesc", { installCmd: TMUX_INSTALL });
}

export function tmuxButton(cli: CliStatus, applying: boolean): { label: string; disabled: boolean } {
  const label = applying
    ? t("settingsPanel.tmuxApplying")
    : cli.tmux_conf_exists
      ? t("settingsPanel.tmuxSelfManaged")
      : cli.tmux_available
        ? t("settingsPanel.tmuxApplyNow")
        : t("settingsPanel.tmuxAwaitingInstall");
  return { label, disabled: applying || !cli.tmux_available || cli.tmux_conf_exists };
}

// ---- drawing -------------------------------------------------------------------------------

const ICONS: Record<string, ComponentChildren> = {
  appearance: <path d="M12 3a9 9 0 1 0 0 18V3z M12 3a9 9 0 0 1 0 18" />,
  language: (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M3 12h18M12 3c2.5 2.6 3.8 5.6 3.8 9s-1.3 6.4-3.8 9c-2.5-2.6-3.8-5.6-3.8-9S9.5 5.6 12 3z" />
    </>
  ),
  autostart: <path d="M12 3v8M6.3 6.8a8 8 0 1 0 11.4 0" />,
  hidePet: (
    <>
      <path d="M3 12s3.3-6 9-6 9 6 9 6-3.3 6-9 6-9-6-9-6z" />
      <path d="M4 4l16 16" />
    </>
  ),
  cli: (
    <>
      <rect x="3" y="4.5" width="18" height="15" rx="2.5" />
      <path d="M7 9.5l3 2.5-3 2.5M12.5 15h4.5" />
    </>
  ),
  tmux: (
    <>
      <rect x="3" y="4.5" width="18" height="15" rx="2.5" />
      <path d="M12 4.5v15M12 12h9" />
    </>
  ),
  about: (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M12 11v5.5M12 7.6v.2" />
    </>
  ),
};

function Row(props: { icon: string; title: string; desc: string; children: ComponentChildren; name: string }) {
  return (
    <div class={`settings-row settings-${props.name}`}>
      <div class="settings-icon">
        <svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true">
          <g fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round">
            {ICONS[props.icon]}
          </g>
        </svg>
      </div>
      <div class="settings-text">
        <div class="settings-title">{props.title}</div>
        <div class="settings-desc">{props.desc}</div>
      </div>
      <div class="settings-control">{props.children}</div>
    </div>
  );
}

function Switch({ on, busy, label, onPress }: { on: boolean; busy: boolean; label: string; onPress: () => void }) {
  return (
    <button
      type="button"
      role="switch"
      class={on ? "switch on" : "switch"}
      aria-checked={on}
      aria-label={label}
      disabled={busy}
      onClick={onPress}
    >
      <span class="switch-knob" />
    </button>
  );
}

const THEME_ICONS: Record<ThemeMode, ComponentChildren> = {
  system: (
    <>
      <rect x="3" y="4" width="18" height="12.5" rx="2" />
      <path d="M9 20h6M12 16.5V20" />
    </>
  ),
  light: (
    <>
      <circle cx="12" cy="12" r="4" />
      <path d="M12 2.5v2M12 19.5v2M2.5 12h2M19.5 12h2M5.3 5.3l1.4 1.4M17.3 17.3l1.4 1.4M5.3 18.7l1.4-1.4M17.3 6.7l1.4-1.4" />
    </>
  ),
  dark: <path d="M20 14.5A8 8 0 0 1 9.5 4a8 8 0 1 0 10.5 10.5z" />,
};

function ThemeControl() {
  const [mode, setMode] = useState<ThemeMode>(storedThemeMode());
  useEffect(() => followSystemThemeChanges(), []);
  return (
    <div class="segmented" role="radiogroup">
      {(["system", "light", "dark"] as const).map((m) => (
        <button
          type="button"
          key={m}
          role="radio"
          aria-checked={m === mode}
          class={m === mode ? "segment chosen" : "segment"}
          title={t(`theme.${m}`)}
          aria-label={t(`theme.${m}`)}
          onClick={() => {
            setMode(m);
            void chooseTheme(m);
          }}
        >
          <svg viewBox="0 0 24 24" width="16" height="16" aria-hidden="true">
            <g fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round">
              {THEME_ICONS[m]}
            </g>
          </svg>
        </button>
      ))}
    </div>
  );
}

type LangChoice = Lang | "system";

// "zh" or "en" by the window's language when a choice is stored, else "system".
export function startLangChoice(): LangChoice {
  return storedLanguage() === null ? "system" : language().startsWith("zh") ? "zh" : "en";
}

function LanguageControl() {
  const [choice, setChoice] = useState<LangChoice>(startLangChoice);
  return (
    <select
      class="settings-select"
      value={choice}
      aria-label={t("settings.language")}
      onChange={(e) => {
        const v = e.currentTarget.value as LangChoice;
        setChoice(v);
        chooseLanguage(v);
      }}
    >
      <option value="system">{t("settings.langSystem")}</option>
      <option value="zh">{t("settings.langZh")}</option>
      <option value="en">{t("settings.langEn")}</option>
    </select>
  );
}

export function SettingsView() {
  useLanguage();
  const model = useModel(() => new SettingsModel());
  const s = useStore(model.store);

  const cli = s.cli;
  const cliLabel =
    s.cliBusy === "install"
      ? t("settingsPanel.installing")
      : s.cliBusy === "uninstall"
        ? t("settingsPanel.uninstalling")
        : t(cli.installed ? "settingsPanel.uninstall" : "settingsPanel.install");
  const tmux = tmuxButton(cli, s.applying);
  return (
    <div class="settings-view">
      <Row name="appearance" icon="appearance" title={t("settings.appearance")} desc={t("settings.appearanceDesc")}>
        <ThemeControl />
      </Row>
      <Row name="language" icon="language" title={t("settings.language")} desc={t("settings.languageDesc")}>
        <LanguageControl />
      </Row>
      <Row name="autostart" icon="autostart" title={t("settings.autostart")} desc={t("settings.autostartDesc")}>
        <Switch on={s.autostart} busy={s.autostartBusy} label={t("settings.autostart")} onPress={() => void model.toggleAutostart()} />
      </Row>
      <Row name="hide-pet" icon="hidePet" title={t("settings.hideDesktopPet")} desc={t("settings.hideDesktopPetDesc")}>
        <Switch
          on={s.petHidden}
          busy={s.petHiddenBusy}
          label={t("settings.hideDesktopPet")}
          onPress={() => void model.togglePetHidden()}
        />
      </Row>
      <Row name="cli" icon="cli" title={t("settingsPanel.installCliTitle")} desc={cliDescription(cli)}>
        {/* Installed by something Uninstall may not remove: the text alone. */}
        {cli.installed && !cli.removable && s.cliBusy === null ? null : (
          <button
            type="button"
            class={cli.installed ? "settings-button" : "settings-button primary"}
            disabled={s.cliBusy !== null}
            onClick={() => void (cli.installed ? model.uninstallCli() : model.installCli())}
          >
            {cliLabel}
          </button>
        )}
      </Row>
      <Row name="tmux" icon="tmux" title={t("settingsPanel.tmuxScrollCopyTitle")} desc={tmuxDescription(cli)}>
        <button type="button" class="settings-button primary" disabled={tmux.disabled} onClick={() => void model.applyTmux()}>
          {tmux.label}
        </button>
      </Row>
      <Row name="about" icon="about" title={t("settingsPanel.aboutTitle")} desc={t("settingsPanel.aboutDesc")}>
        <span class="settings-version">{s.version ? `v${s.version}` : "—"}</span>
      </Row>
    </div>
  );
}
