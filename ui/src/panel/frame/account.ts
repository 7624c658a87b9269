// The account as the sidebar's account button shows it, from `account_status`.
import type { TextKey } from "../../i18n";

// The reply of `account_status`; further keys of the account state may come along.
export interface AccountStatus {
  bound: boolean;
  device_uuid: string | null;
  nickname: string | null;
  avatar_url: string | null;
}

export const SIGNED_OUT: AccountStatus = { bound: false, device_uuid: null, nickname: null, avatar_url: null };

const textOrNull = (v: unknown): string | null => (typeof v === "string" ? v : null);

// A reply read leniently: anything that is not an object with `bound` true counts as signed out.
export function asAccountStatus(v: unknown): AccountStatus | null {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  return {
    bound: o.bound === true,
    device_uuid: textOrNull(o.device_uuid),
    nickname: textOrNull(o.nickname),
    avatar_url: textOrNull(o.avatar_url),
  };
}

export interface AccountLines {
  name: string | null; // the nickname as it is, or null for the `nameKey` text
  nameKey: TextKey;
  secondKey: TextKey;
  bound: boolean; // the dot: green when bound, grey otherwise
}

export function accountLines(s: AccountStatus): AccountLines {
  if (!s.bound) return { name: null, nameKey: "panelApp.notLoggedIn", secondKey: "panelApp.loginRegister", bound: false };
  const nick = s.nickname ?? "";
  return nick !== ""
    ? { name: nick, nameKey: "panelApp.setNickname", secondKey: "panelApp.loggedIn", bound: true }
    : { name: null, nameKey: "panelApp.setNickname", secondKey: "panelApp.completeProfile", bound: true };
}
