// The "Connect to iPhone" tab: the link card with its one button, the pairing card while the
// phone waits for its code, the saved phones and the scan dialog.
import { useEffect, useMemo } from "preact/hooks";

import * as clock from "../../clock";
import { t, useLanguage } from "../../i18n";
import type { TabProps } from "../frame/tabs";
import { useModelState } from "../model";
import { cardLook, isBusy, shortAddress, sinceText, type CardButton, type SavedDevice } from "./link";
import { PhoneModel, type PhoneState } from "./phone_model";

function BluetoothGlyph() {
  return (
    <svg viewBox="0 0 24 24" width="22" height="22" aria-hidden="true">
      <path d="M7 7.5l10 9-5 4.5V3l5 4.5-10 9" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" />
    </svg>
  );
}

const BUTTON_LABELS: Record<CardButton, "connect.disconnect" | "connect.cancel" | "connect.reconnectNow" | "connect.connect"> = {
  disconnect: "connect.disconnect",
  cancel: "connect.cancel",
  reconnectNow: "connect.reconnectNow",
  connect: "connect.connect",
};

function LinkCard({ state, model }: { state: PhoneState; model: PhoneModel }) {
  const look = cardLook({ ...state, anyAuto: model.anyAuto });
  const press = () => {
    if (look.button === "disconnect") void model.disconnect();
    else if (look.button === "cancel") void model.cancel();
    else if (look.button === "reconnectNow") void model.reconnectNow();
    else void model.connect();
  };
  return (
    <div class={`link-card tone-${look.tone}${look.stripe ? " striped" : ""}`}>
      <div class="link-icon">{look.countdown !== null ? <span class="link-countdown">{look.countdown}</span> : <BluetoothGlyph />}</div>
      <div class="link-lines">
        <div class="link-label">
          <span class="link-label-text">{look.label}</span>
          {look.spinner ? <span class="spinner" aria-hidden="true" /> : null}
        </div>
        <div class="link-second">{look.second}</div>
      </div>
      <button
        type="button"
        class={`panel-button link-button link-${look.button}`}
        disabled={look.buttonBusy}
        onClick={press}
      >
        {look.buttonBusy ? "…" : t(BUTTON_LABELS[look.button])}
      </button>
    </div>
  );
}

function PairingCard({ state, model }: { state: PhoneState; model: PhoneModel }) {
  const ready = state.code.length === 6 && !state.codeBusy;
  return (
    <div class="pairing-card">
      <div class="pairing-title">{t("connect.pairing.title")}</div>
      <div class="pairing-hint">{t("connect.pairing.codeHint")}</div>
      <div class="pairing-row">
        <input
          class="pairing-code"
          type="text"
          inputMode="numeric"
          autoComplete="one-time-code"
          placeholder="000000"
          value={state.code}
          onInput={(e) => {
            const typed = e.currentTarget.value;
            const kept = model.typeCode(typed);
            if (kept !== typed) e.currentTarget.value = kept;
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter") void model.submitCode();
          }}
        />
        <button type="button" class="panel-button pairing-cancel" disabled={state.codeBusy} onClick={() => void model.cancelPairing()}>
          {t("connect.pairing.cancel")}
        </button>
        <button type="button" class="panel-button pairing-submit" disabled={!ready} onClick={() => void model.submitCode()}>
          {t("connect.pairing.submit")}
        </button>
      </div>
    </div>
  );
}

function DeviceCard({ device, connected, model }: { device: SavedDevice; connected: boolean; model: PhoneModel }) {
  const since = sinceText(device.last_connected, clock.now());
  return (
    <div class="device-card">
      <div class="device-info">
        <div class="device-name-line">
          <span class="device-name">{device.name}</span>
          {connected ? <span class="device-chip">{t("connect.connected")}</span> : null}
        </div>
        {since ? <div class="device-since">{since}</div> : null}
      </div>
      <button
        type="button"
        role="switch"
        aria-checked={device.auto_connect}
        class={device.auto_connect ? "device-switch on" : "device-switch"}
        onClick={() => void model.setAutoConnect(device, !device.auto_connect)}
      >
        <span class="switch-track">
          <span class="switch-knob" />
        </span>
        <span class="switch-label">{t("connect.autoConnect")}</span>
      </button>
      <button type="button" class="panel-button device-forget" onClick={() => void model.forget(device)}>
        {t("connect.forget")}
      </button>
    </div>
  );
}

function Radar({ moving }: { moving: boolean }) {
  return (
    <div class={moving ? "radar moving" : "radar"} aria-hidden="true">
      <span class="radar-ring" />
      <span class="radar-ring second" />
      <span class="radar-core">
        <BluetoothGlyph />
      </span>
    </div>
  );
}

function ScanDialog({ state, model }: { state: PhoneState; model: PhoneModel }) {
  const { scan } = state;
  let second: string;
  if (scan.scanning) second = t("connect.scanCountdown", { seconds: scan.countdown });
  else if (scan.error !== null) second = t("connect.scanFailed");
  else if (scan.devices.length > 0) second = t("connect.selectDevice");
  else second = t("connect.scanEmpty");
  return (
    <div
      class="scan-backdrop"
      onClick={(e) => {
        if (e.target === e.currentTarget) model.closeDialog();
      }}
    >
      <div class="scan-dialog" role="dialog" aria-modal="true" aria-label={t("connect.scanTitle")}>
        <div class="scan-head">
          <div class="scan-titles">
            <div class="scan-title">{t("connect.scanTitle")}</div>
            <div class="scan-second">{second}</div>
          </div>
          <button type="button" class="panel-button scan-back" onClick={() => model.closeDialog()}>
            {t("account.back")}
          </button>
        </div>
        <div class="scan-body">
          {scan.devices.length > 0 ? (
            <div class="found-list">
              {scan.devices.map((d, i) => (
                <button type="button" key={`${d.id}:${i}`} class="found-device" onClick={() => void model.chooseDevice(d)}>
                  <BluetoothGlyph />
                  <span class="found-name">{d.name}</span>
                  <span class="found-address">{shortAddress(d.address)}</span>
                </button>
              ))}
            </div>
          ) : (
            <div class="scan-empty">
              <Radar moving={scan.scanning} />
              {scan.scanning ? (
                <div class="scan-note">{t("connect.scanning")}</div>
              ) : scan.error !== null ? (
                <div class="scan-error">{scan.error}</div>
              ) : (
                <div class="scan-note">{t("connect.scanEmpty")}</div>
              )}
            </div>
          )}
        </div>
        <div class="scan-foot">
          <button type="button" class="panel-button scan-again" disabled={scan.scanning} onClick={() => void model.scanAgain()}>
            {scan.scanning ? t("connect.scanning") : t("connect.scanAgain")}
          </button>
        </div>
      </div>
    </div>
  );
}

export function PhoneTab(_props: TabProps) {
  useLanguage();
  const model = useMemo(() => new PhoneModel(), []);
  const state = useModelState(model);
  useEffect(() => {
    model.start();
    return () => model.stop();
  }, [model]);
  const anyAuto = model.anyAuto;
  const busy = isBusy({ ...state, anyAuto });
  const connected = state.status === "Connected";
  return (
    <div class="phone-tab">
      <LinkCard state={state} model={model} />
      {state.pairingShown ? <PairingCard state={state} model={model} /> : null}
      <section class="saved-devices">
        <div class="saved-head">
          <div class="saved-titles">
            <h2 class="saved-title">{t("connect.savedDevices")}</h2>
            <div class="saved-line">{t(anyAuto ? "connect.autoReconnectActive" : "connect.savedDevicesDescription")}</div>
          </div>
          <button type="button" class="panel-button saved-scan" disabled={busy} onClick={() => model.openDialog()}>
            {t("connect.scanAgain")}
          </button>
        </div>
        {state.saved.length === 0 ? (
          <div class="saved-empty">{t("connect.noSavedDevices")}</div>
        ) : (
          state.saved.map((d, i) => <DeviceCard key={`${d.address}:${i}`} device={d} connected={connected} model={model} />)
        )}
      </section>
      {state.dialogOpen ? <ScanDialog state={state} model={model} /> : null}
    </div>
  );
}
