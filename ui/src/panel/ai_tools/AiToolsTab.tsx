// The "AI Assistants" tab: a card per agent tool, detected ones first, with connect and
// disconnect, Open Project and the advanced settings of each connected tool.
import { useEffect, useMemo, useState } from "preact/hooks";

import { t, useLanguage } from "../../i18n";
import type { TabProps } from "../frame/tabs";
import { useModelState } from "../model";
import { AiToolsModel, type AiToolsState, type ToolEntry } from "./ai_tools_model";
import { ToolIcon } from "./tool_icons";
import {
  accentOf,
  ACTION_LABELS,
  acceptsColorTyping,
  cutAbbreviation,
  appliedTimeout,
  isKnownId,
  MAX_TIMEOUT_SECS,
  parseTimeout,
  settleColor,
  swatchColor,
  timeoutActionsOf,
  toolIdOf,
  type HookStatus,
} from "./tools";

// "#rrggbb" at the given opacity.
export function withAlpha(hex: string, alpha: number): string {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex);
  if (!m) return `rgba(142,142,147,${alpha})`;
  return `rgba(${parseInt(m[1], 16)},${parseInt(m[2], 16)},${parseInt(m[3], 16)},${alpha})`;
}

function ChevronIcon() {
  return (
    <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
      <path d="M4 6l4 4 4-4" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" />
    </svg>
  );
}

function AdvancedSettings({ id, entry, model }: { id: string; entry: ToolEntry; model: AiToolsModel }) {
  const change = (patch: Partial<ToolEntry>, display?: Partial<ToolEntry["display"]>) =>
    void model.changeConfig(id, { ...entry, ...patch, display: { ...entry.display, ...display } });
  // The timeout field keeps what is being typed; once left it shows the whole seconds the
  // desktop applies.
  const applied = appliedTimeout(entry.timeout_seconds);
  const [timeoutText, setTimeoutText] = useState(String(applied));
  useEffect(() => {
    if (parseTimeout(timeoutText) !== applied) setTimeoutText(String(applied));
  }, [applied]);
  const actions = timeoutActionsOf(id);
  return (
    <div class="tool-advanced">
      <label class="adv-label" for={`timeout-${id}`}>
        {t("connect.timeout")}
      </label>
      <div class="adv-field">
        <input
          id={`timeout-${id}`}
          class="adv-input adv-timeout"
          type="number"
          min={0}
          max={MAX_TIMEOUT_SECS}
          step={1}
          value={timeoutText}
          onInput={(e) => {
            const text = e.currentTarget.value;
            setTimeoutText(text);
            change({ timeout_seconds: parseTimeout(text) });
          }}
          onBlur={() => setTimeoutText(String(applied))}
        />
        <span class="adv-unit">{t("connect.timeoutUnit")}</span>
        <span class="adv-unit adv-timeout-max">{t("connect.timeoutMax", { seconds: MAX_TIMEOUT_SECS })}</span>
      </div>
      <label class="adv-label" for={`action-${id}`}>
        {t("connect.timeoutAction")}
      </label>
      <div class="adv-field">
        <select
          id={`action-${id}`}
          class="adv-input adv-action"
          value={entry.timeout_action}
          onChange={(e) => change({ timeout_action: e.currentTarget.value })}
        >
          {actions.map((a) => (
            <option key={a} value={a}>
              {t(ACTION_LABELS[a])}
            </option>
          ))}
        </select>
      </div>
      <label class="adv-label" for={`color-${id}`}>
        {t("connect.displayColor")}
      </label>
      <div class="adv-field">
        <input
          class="adv-swatch"
          type="color"
          aria-label={t("connect.displayColor")}
          value={swatchColor(entry.display.color)}
          onInput={(e) => change({}, { color: e.currentTarget.value })}
        />
        <input
          id={`color-${id}`}
          class="adv-input adv-color"
          type="text"
          spellcheck={false}
          value={entry.display.color}
          onInput={(e) => {
            const text = e.currentTarget.value;
            if (acceptsColorTyping(text)) change({}, { color: text });
            else e.currentTarget.value = entry.display.color;
          }}
          onBlur={(e) => {
            const settled = settleColor(e.currentTarget.value);
            if (settled !== e.currentTarget.value) change({}, { color: settled });
          }}
        />
      </div>
      <label class="adv-label" for={`abbr-${id}`}>
        {t("connect.abbreviation")}
      </label>
      <div class="adv-field">
        <input
          id={`abbr-${id}`}
          class="adv-input adv-abbr"
          type="text"
          spellcheck={false}
          value={entry.display.abbreviation}
          onInput={(e) => {
            const text = cutAbbreviation(e.currentTarget.value);
            if (text !== e.currentTarget.value) e.currentTarget.value = text;
            change({}, { abbreviation: text });
          }}
        />
      </div>
    </div>
  );
}

function ToolCard({ tool, state, model }: { tool: HookStatus; state: AiToolsState; model: AiToolsModel }) {
  const id = toolIdOf(tool.name);
  const accent = accentOf(tool.name);
  const entry = state.configs[id];
  const open = state.openSettings === id && tool.installed && !!entry;
  const connecting = state.connecting.includes(id);
  const disconnecting = state.disconnecting.includes(id);
  const classes = ["tool-card"];
  if (tool.installed) classes.push("installed");
  if (!tool.available) classes.push("unavailable");
  return (
    <div class={classes.join(" ")} data-tool={id} style={{ "--accent": accent }}>
      <div class="tool-row">
        <span
          class="tool-icon"
          style={tool.installed ? { color: accent, background: withAlpha(accent, 0.14) } : undefined}
        >
          <ToolIcon id={id} />
        </span>
        <div class="tool-info">
          <div class="tool-name-line">
            <span class="tool-name">{tool.name}</span>
            <span class={tool.installed ? "tool-chip connected" : "tool-chip"}>
              {t(tool.installed ? "connect.connected" : "connect.disconnected")}
            </span>
          </div>
          {tool.available ? (
            <div class="tool-path" title={tool.config_path}>
              {tool.config_path}
            </div>
          ) : (
            <div class="tool-missing">{t("connect.notInstalled")}</div>
          )}
        </div>
        {tool.available ? (
          <div class="tool-buttons">
            {tool.installed && entry ? (
              <button
                type="button"
                class={open ? "tool-chevron open" : "tool-chevron"}
                aria-label={t("connect.advancedSettings")}
                title={t("connect.advancedSettings")}
                aria-expanded={open}
                onClick={() => model.toggleSettings(id)}
              >
                <ChevronIcon />
              </button>
            ) : null}
            {tool.installed ? (
              <button type="button" class="panel-button tool-button tool-disconnect" disabled={disconnecting} onClick={() => void model.disconnect(tool)}>
                {disconnecting ? "…" : t("connect.disconnect")}
              </button>
            ) : (
              <button type="button" class="panel-button tool-button tool-connect" disabled={connecting} onClick={() => void model.connect(tool)}>
                {connecting ? "…" : t("connect.connect")}
              </button>
            )}
            {tool.installed && isKnownId(id) ? (
              <button
                type="button"
                class="panel-button tool-button tool-launch"
                title={t("connect.launchProject")}
                disabled={state.launching !== null}
                onClick={() => void model.launch(tool)}
              >
                {state.launching === id ? "…" : t("connect.launch")}
              </button>
            ) : null}
          </div>
        ) : null}
      </div>
      {open && entry ? <AdvancedSettings id={id} entry={entry} model={model} /> : null}
    </div>
  );
}

export function AiToolsTab(_props: TabProps) {
  useLanguage();
  const model = useMemo(() => new AiToolsModel(), []);
  const state = useModelState(model);
  useEffect(() => {
    model.start();
    return () => model.stop();
  }, [model]);

  if (state.tools.length === 0) {
    return (
      <div class="ai-tools tools-detecting">
        <span class="pulse-dots" aria-hidden="true">
          <i />
          <i />
          <i />
        </span>
        <span>{t("connect.detecting")}</span>
      </div>
    );
  }
  const detected = state.tools.filter((tool) => tool.available);
  const missing = state.tools.filter((tool) => !tool.available);
  const section = (key: "connect.detected" | "connect.notDetected", list: HookStatus[], cls: string) =>
    list.length === 0 ? null : (
      <section class={`tools-section ${cls}`}>
        <h2 class="tools-section-title">{t(key)}</h2>
        {list.map((tool, i) => (
          <ToolCard key={`${tool.name}:${i}`} tool={tool} state={state} model={model} />
        ))}
      </section>
    );
  return (
    <div class="ai-tools">
      {section("connect.detected", detected, "tools-detected")}
      {section("connect.notDetected", missing, "tools-missing")}
    </div>
  );
}
