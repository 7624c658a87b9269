// The account view: sign-in by QR code or one-time code, the profile form, the account card
// and log-out.
//
// Props:
// - `onAccountChange(status?)`: told after every change of the account, with the new
//   `account_status` reply, or without one when the frame should read it itself.
// - `Avatar`: the round avatar image of the panel frame ({url, size} in px; a null url draws
//   the placeholder).
// Mount it while the tab is selected; unmounting stops its poll, expiry timer and countdown.
import "./account.css";

import type { ComponentType } from "preact";
import { useRef } from "preact/hooks";

import { useModel, useStore } from "../../frame/store";
import { t, useLanguage } from "../../i18n";
import { AccountModel, bindLink, pageOf, type AccountState, type AccountStatus } from "./account_model";
import { QrCode } from "./QrCode";

export type { AccountStatus } from "./account_model";

export interface AvatarProps {
  url: string | null;
  size: number;
}

export interface AccountViewProps {
  onAccountChange: (status?: AccountStatus) => void;
  Avatar: ComponentType<AvatarProps>;
}

export const QR_SIZE = 156;
const EMAIL_EXAMPLE = "name@example.com";
const PHONE_EXAMPLE = "13800138000";

interface Part {
  model: AccountModel;
  s: AccountState;
}

function LockIcon() {
  return (
    <svg viewBox="0 0 24 24" width="26" height="26" aria-hidden="true">
      <rect x="5" y="10.5" width="14" height="10" rx="2.5" fill="none" stroke="currentColor" stroke-width="1.8" />
      <path d="M8.5 10.5V8a3.5 3.5 0 0 1 7 0v2.5" fill="none" stroke="currentColor" stroke-width="1.8" />
    </svg>
  );
}

function ErrorText({ text }: { text: string }) {
  return text ? <div class="account-error">{text}</div> : null;
}

// The sign-in is kept in a credential store that cannot be reached: the account shows, but
// nothing that needs the sign-in works until the store answers.
function StoreNotice({ s }: { s: AccountState }) {
  return s.storeUnavailable ? <div class="account-notice store-unavailable">{t("accountPanel.credentialStoreUnavailable")}</div> : null;
}

function QrArea({ model, s }: Part) {
  const showCode = s.agreed && s.bindCode !== null && !s.expired;
  let veil = null;
  if (!s.agreed) {
    veil = (
      <div class="qr-veil">
        <LockIcon />
        <span>{t("accountPanel.pleaseAgreeFirst")}</span>
      </div>
    );
  } else if (s.expired) {
    veil = (
      <div class="qr-veil">
        <span>{t("accountPanel.qrExpired")}</span>
        <button type="button" class="qr-veil-button" disabled={s.busy} onClick={() => void model.startBinding()}>
          {t(s.busy ? "accountPanel.refreshing" : "accountPanel.tapToRefresh")}
        </button>
      </div>
    );
  } else if (s.failed) {
    veil = (
      <div class="qr-veil">
        <span>{t(s.pollFailed ? "accountPanel.bindIncomplete" : "accountPanel.qrGenFailed")}</span>
        <button type="button" class="qr-veil-button" disabled={s.busy} onClick={() => void model.startBinding()}>
          {t(s.busy ? "accountPanel.retrying" : "accountPanel.retryGenerate")}
        </button>
      </div>
    );
  } else if (!showCode) {
    veil = (
      <div class="qr-veil">
        <span class="pulsing">{t("accountPanel.generatingQr")}</span>
      </div>
    );
  }
  return (
    <div class="qr-area">
      <div class="account-title">{t("accountPanel.scanToLogin")}</div>
      <div class="account-subtitle">{t("accountPanel.scanToLoginHint")}</div>
      <div class="qr-square">
        {showCode && s.bindCode ? (
          <QrCode value={bindLink(s.bindCode.code, s.bindCode.fingerprint)} size={QR_SIZE} level="M" margin={0} />
        ) : null}
        {veil}
      </div>
      {showCode ? (
        <div class="qr-waiting">
          <span class="qr-waiting-dot" />
          <span>{t("accountPanel.waitingForScan")}</span>
        </div>
      ) : null}
      {s.errorAt === "qr" ? <ErrorText text={s.error} /> : null}
    </div>
  );
}

function CodeForm({ model, s }: Part) {
  const formError = s.errorAt === "form" ? s.error : "";
  const inputStage = (
    <>
      <div class="mode-switch" role="tablist">
        {(["email", "phone"] as const).map((m) => (
          <button
            type="button"
            key={m}
            role="tab"
            aria-selected={s.mode === m}
            class={s.mode === m ? "mode chosen" : "mode"}
            onClick={() => model.chooseMode(m)}
          >
            {t(m === "email" ? "accountPanel.email" : "accountPanel.phone")}
          </button>
        ))}
      </div>
      <div class="account-prompt">{t(s.mode === "email" ? "accountPanel.enterEmail" : "accountPanel.enterPhone")}</div>
      {s.mode === "email" ? (
        <input
          type="email"
          class="account-field target-field"
          placeholder={EMAIL_EXAMPLE}
          value={s.target}
          onInput={(e) => model.setTarget(e.currentTarget.value)}
          onKeyDown={(e) => e.key === "Enter" && void model.sendCode()}
        />
      ) : (
        <div class="phone-row">
          <span class="phone-prefix">+86</span>
          <span class="phone-dash">-</span>
          <input
            type="tel"
            inputMode="numeric"
            class="account-field target-field"
            placeholder={PHONE_EXAMPLE}
            value={s.target}
            onInput={(e) => {
              // The field shows what is kept, also when nothing changed.
              e.currentTarget.value = model.setTarget(e.currentTarget.value);
            }}
            onKeyDown={(e) => e.key === "Enter" && void model.sendCode()}
          />
        </div>
      )}
      <ErrorText text={formError} />
      <button
        type="button"
        class="account-button primary send-code"
        disabled={s.busy || s.target.trim() === "" || s.countdown > 0}
        onClick={() => void model.sendCode()}
      >
        {s.countdown > 0
          ? t("accountPanel.resendIn", { sec: s.countdown })
          : s.busy
            ? t("accountPanel.sending")
            : t("accountPanel.sendCode")}
      </button>
    </>
  );
  const codeStage = (
    <>
      <div class="account-prompt code-sent">{t("accountPanel.codeSentTo", { target: model.sentTo() })}</div>
      <input
        type="text"
        inputMode="numeric"
        autocomplete="one-time-code"
        class="account-field code-field"
        placeholder={t("accountPanel.codePlaceholder")}
        value={s.code}
        onInput={(e) => model.setCode(e.currentTarget.value)}
        onKeyDown={(e) => e.key === "Enter" && void model.login()}
      />
      <ErrorText text={formError} />
      <button
        type="button"
        class="account-button primary login"
        disabled={s.busy || s.code.trim() === ""}
        onClick={() => void model.login()}
      >
        {t(s.busy ? "accountPanel.loggingIn" : "accountPanel.login")}
      </button>
      <div class="code-links">
        <button
          type="button"
          class="link resend"
          disabled={s.busy || s.countdown > 0}
          onClick={() => void model.sendCode()}
        >
          {s.countdown > 0 ? t("accountPanel.resendWithCount", { sec: s.countdown }) : t("accountPanel.resend")}
        </button>
        <button type="button" class="link reenter" onClick={() => model.reenter()}>
          {t("accountPanel.reenter")}
        </button>
      </div>
    </>
  );
  return (
    <div class="code-form">
      {!s.agreed ? <div class="account-hint">{t("accountPanel.pleaseAgreeFirst")}</div> : null}
      <div class="divider">
        <span>{t("accountPanel.emailOrPhoneVerify")}</span>
      </div>
      {s.codeSent ? codeStage : inputStage}
    </div>
  );
}

function Agreement({ model, s }: Part) {
  return (
    <div class="agreement">
      <label class="agreement-check">
        <input type="checkbox" checked={s.agreed} onChange={() => model.toggleAgreement()} />
        <span>{t("accountPanel.agreePrefix")}</span>
      </label>
      <button type="button" class="link terms" onClick={() => model.openTerms()}>
        {t("accountPanel.termsOfService")}
      </button>
      <span>{t("accountPanel.and")}</span>
      <button type="button" class="link privacy" onClick={() => model.openPrivacy()}>
        {t("accountPanel.privacyPolicy")}
      </button>
    </div>
  );
}

function ProfileForm({ model, s, Avatar }: Part & { Avatar: ComponentType<AvatarProps> }) {
  const picker = useRef<HTMLInputElement>(null);
  return (
    <div class="profile-form">
      <div class="account-title">{t("accountPanel.completeProfile")}</div>
      <div class="account-subtitle">{t("accountPanel.setNicknameAndAvatar")}</div>
      <StoreNotice s={s} />
      <div class="profile-avatar">
        <Avatar url={s.avatarUrl} size={76} />
      </div>
      <button type="button" class="link avatar-button" disabled={s.uploading} onClick={() => picker.current?.click()}>
        {t(s.uploading ? "accountPanel.uploading" : s.avatarUrl ? "accountPanel.changeAvatar" : "accountPanel.uploadAvatar")}
      </button>
      <input
        ref={picker}
        type="file"
        accept="image/*"
        class="avatar-picker"
        hidden
        onChange={(e) => {
          const input = e.currentTarget;
          const file = input.files?.[0];
          // Emptied so that choosing the same file again is a change too.
          input.value = "";
          if (file) void model.uploadAvatar(file);
        }}
      />
      <input
        type="text"
        class="account-field nickname-field"
        placeholder={t("accountPanel.nicknamePlaceholder")}
        value={s.nicknameText}
        onInput={(e) => {
          e.currentTarget.value = model.setNickname(e.currentTarget.value);
        }}
        onKeyDown={(e) => e.key === "Enter" && void model.saveProfile()}
      />
      <ErrorText text={s.error} />
      <button
        type="button"
        class="account-button primary done"
        disabled={s.busy || s.nicknameText.trim() === ""}
        onClick={() => void model.saveProfile()}
      >
        {t(s.busy ? "accountPanel.saving" : "accountPanel.done")}
      </button>
      {s.editing ? (
        <button type="button" class="link cancel" onClick={() => model.cancelEdit()}>
          {t("accountPanel.cancel")}
        </button>
      ) : (
        <button type="button" class="link logout" onClick={() => void model.logout()}>
          {t("accountPanel.logout")}
        </button>
      )}
    </div>
  );
}

function AccountCard({ model, s, Avatar }: Part & { Avatar: ComponentType<AvatarProps> }) {
  return (
    <div class="account-card-page">
      <button type="button" class="account-card" onClick={() => model.edit()}>
        <Avatar url={s.avatarUrl} size={48} />
        <span class="account-card-text">
          <span class="account-card-name">{s.nickname}</span>
          <span class="account-card-device">{t("accountPanel.deviceId", { id: s.deviceId || "-" })}</span>
        </span>
      </button>
      <StoreNotice s={s} />
      <ErrorText text={s.error} />
      <button type="button" class="account-button danger logout" onClick={() => void model.logout()}>
        {t("accountPanel.logout")}
      </button>
    </div>
  );
}

export function AccountView({ onAccountChange, Avatar }: AccountViewProps) {
  useLanguage();
  const tell = useRef(onAccountChange);
  tell.current = onAccountChange;
  const model = useModel(() => new AccountModel((status) => tell.current(status)));
  const s = useStore(model.store);

  const page = pageOf(s);
  return (
    <div class={`account-view account-page-${page}`}>
      {page === "profile" ? (
        <ProfileForm model={model} s={s} Avatar={Avatar} />
      ) : page === "card" ? (
        <AccountCard model={model} s={s} Avatar={Avatar} />
      ) : (
        <>
          <QrArea model={model} s={s} />
          <CodeForm model={model} s={s} />
          <Agreement model={model} s={s} />
        </>
      )}
    </div>
  );
}
