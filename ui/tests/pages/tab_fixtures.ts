// What the scripted host answers for the panel tabs' page tests and screenshots.
import type { HostAnswer } from "./page_rig";

export const SIGNED_OUT = { bound: false, device_uuid: null, nickname: null, avatar_url: null };
export const AVATAR =
  "data:image/svg+xml," +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" width="96" height="96"><rect width="96" height="96" fill="#ffcf8a"/><circle cx="48" cy="40" r="18" fill="#b0652e"/><ellipse cx="48" cy="92" rx="34" ry="26" fill="#b0652e"/></svg>',
  );
export const SIGNED_IN = { bound: true, device_uuid: "d-1", nickname: "Mia", avatar_url: AVATAR };

const NAMES = ["Momo", "Kiki", "Biscuit the Extraordinarily Fluffy Cloud Cat", "Pixel", "Nori", "Taro", "Mochi", "Ziggy", "Pudding", "Olive", "Bao", "Luna"];

export function petLibrary(n: number): unknown[] {
  return Array.from({ length: n }, (_, i) => ({
    meta: {
      id: `p${String(i + 1).padStart(2, "0")}`,
      displayName: NAMES[i % NAMES.length],
      ...(i % 4 === 3 ? {} : { author: i === 0 ? "Lin" : `Studio ${i + 1}` }),
      ...(i % 3 === 2 ? {} : { fps: 8 }),
      frameWidth: 192,
      frameHeight: 208,
    },
    installed: i % 5 !== 4,
  }));
}

export function petsAnswers(sheet: string, pets: unknown[] = petLibrary(12)): Record<string, HostAnswer> {
  return {
    zededu_list: { value: pets },
    zededu_get_active: { value: "p01" },
    zededu_spritesheet_url: { value: "/data/pets/momo/spritesheet.svg" },
    "host.file_url": { value: sheet },
    get_pet_settings: { value: { bubble_level: "compact", show_source_badge: true, single_window_focus: true, desktop_pet_hidden: false } },
    get_tool_configs: { value: { tools: {} } },
    account_status: { value: SIGNED_IN },
  };
}

const LOG_ROWS: [string, string, string][] = [
  ["hook", "info", "[claude] PreToolUse: Bash git status --short"],
  ["approval", "warn", "Approval waiting 24s for Bash: rm -rf build && cmake -S . -B build -G Ninja && cmake --build build -j 8"],
  ["ble", "error", "Send approval failed: no link up (BLE down, relay not connected)"],
  ["tmux", "info", "Bound session nimbet-claude-1 to pane %3"],
  ["frontend", "info", "[NT_TRACE][desktop_ui:state_change] state=working src=claude-code cmd=Bash"],
  ["relay", "warn", "Relay reconnecting in 8s"],
  ["hook", "error", "[codex] hook body rejected: expected an object"],
  ["ble", "info", "Connected to Mia's iPhone (AA:BB:CC:DD:EE:FF)"],
  ["approval", "info", "Allowed Edit src/pet/states.ts"],
  ["focus", "debug", "Focused terminal of pid 4242"],
  ["hook", "warn", "[gemini] slow hook: 1.8 s"],
];

export function logHistory(): unknown[] {
  return LOG_ROWS.map(([source, level, message], i) => ({
    timestamp: `2026-01-05T17:${String(29 - i).padStart(2, "0")}:0${i % 10}${["", ".123", ".123456", ".123456789"][i % 4]}+08:00`,
    level,
    source,
    message,
  }));
}

export function settingsAnswers(cli: {
  installed: boolean;
  tmux_available: boolean;
  tmux_conf_exists: boolean;
  xclip_available?: boolean;
  removable?: boolean;
}): Record<string, HostAnswer> {
  return {
    "host.app_version": { value: "0.1.0" },
    autostart_enabled: { value: true },
    get_pet_settings: { value: { bubble_level: "compact", show_source_badge: true, single_window_focus: true, desktop_pet_hidden: false } },
    single_window_focus_status: { value: { platform: "other", supported: false, permission_granted: false, enabled: false, stored: false } },
    // Installed: a launcher copy at ~/.local/bin unless the test says otherwise.
    cli_install_status: { value: { xclip_available: true, removable: cli.installed, ...cli } },
  };
}

export function accountAnswers(status: unknown): Record<string, HostAnswer> {
  return {
    account_status: { value: status },
    account_bind_start: { value: { code: "c0de", fingerprint: "ab cd/ef", qr_payload: "c0de" } },
    account_bind_poll: { value: { bound: false, device_uuid: null } },
    account_login_request: { value: null },
  };
}
