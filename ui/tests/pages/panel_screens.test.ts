// The panel's frame, AI tools tab and phone tab in every state worth a look, in both languages
// and both themes: written to test-results/shots/ and checked for text that runs past its box.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import {
  ACCOUNT_BOUND,
  AVATAR_PATH,
  DETECTED,
  FOUND,
  PAIR_IDLE,
  PAIR_PENDING,
  runtimeStatus,
  savedDevice,
  TOOL_CONFIGS,
  UPDATE_INFO,
} from "../fixtures/panel";
import { hostSet, openPage, overflowingTexts, pageSuite, settle, shoot, type HostAnswer } from "./page_rig";

const suite = pageSuite();

// The page clock starts at 2026-01-05T09:30:00Z.
const NOW_S = Date.parse("2026-01-05T09:30:00Z") / 1000;

const AVATAR =
  "data:image/svg+xml," +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 60 60"><rect width="60" height="60" fill="#f4b183"/><circle cx="30" cy="24" r="11" fill="#7a4a2a"/><rect x="14" y="38" width="32" height="22" rx="11" fill="#7a4a2a"/></svg>',
  );

function panelAnswers(): Record<string, HostAnswer> {
  return {
    account_status: { value: ACCOUNT_BOUND },
    avatar_cached_path: { value: AVATAR_PATH },
    "host.file_url": { value: AVATAR },
    detect_tools: { value: DETECTED },
    get_tool_configs: { value: TOOL_CONFIGS },
    current_runtime_status: { value: runtimeStatus("disconnected") },
    ble_status: { value: "Disconnected" },
    ble_saved_devices: { value: [] },
    pair_status: { value: PAIR_IDLE },
  };
}

const tab = (page: Page, id: string) => page.click(`.sidebar-tab[data-tab="${id}"]`).then(() => settle(page));

type Scene = {
  name: string;
  answers?: Record<string, HostAnswer>;
  storage?: Record<string, string>;
  act?: (page: Page) => Promise<void>;
  expectText?: (lang: string) => string[];
};

const SCENES: Scene[] = [
  {
    name: "tools-list",
    expectText: (lang) => (lang === "zh" ? ["已检测到", "未安装", "Mia"] : ["Detected", "Not Installed", "Not detected on this system", "Mia"]),
  },
  {
    name: "tools-advanced",
    act: async (page) => {
      await page.click('.tool-card[data-tool="claude"] .tool-chevron');
      await settle(page);
    },
    expectText: (lang) => [lang === "zh" ? "超时处理" : "On Timeout"],
  },
  {
    name: "tools-kiro-notice",
    act: async (page) => {
      await page.click('.tool-card[data-tool="kiro"] .tool-connect');
      await settle(page);
    },
    expectText: (lang) => [lang === "zh" ? "Kiro 连接成功，还差一步" : "Kiro connected — one more step"],
  },
  {
    name: "update-toast",
    answers: { check_app_update: { value: UPDATE_INFO } },
    storage: {},
    expectText: (lang) => [lang === "zh" ? "发现新版本" : "New version available"],
  },
  {
    name: "phone-disconnected",
    answers: {
      ble_saved_devices: {
        value: [
          savedDevice({ auto_connect: false, last_connected: NOW_S - 5400 }),
          savedDevice({ name: "Work iPad", address: "11:22:33:44:55:66", auto_connect: false, last_connected: NOW_S - 3 * 86400 }),
        ],
      },
    },
    act: (page) => tab(page, "tandri"),
    expectText: (lang) => (lang === "zh" ? ["1 小时前", "3 天前"] : ["1 hr ago", "3 day(s) ago", "Tap to scan for your Nimbet"]),
  },
  {
    name: "phone-countdown",
    answers: { ble_saved_devices: { value: [savedDevice({ last_connected: NOW_S - 40 })] } },
    act: async (page) => {
      await tab(page, "tandri");
      await settle(page, 2000);
    },
    expectText: (lang) => [lang === "zh" ? "3s 后重试" : "Retry in 3s"],
  },
  {
    name: "phone-connected",
    answers: {
      current_runtime_status: { value: runtimeStatus("connected") },
      ble_status: { value: "Connected" },
      ble_saved_devices: { value: [savedDevice({ last_connected: NOW_S - 20 })] },
    },
    act: (page) => tab(page, "tandri"),
    expectText: (lang) => [lang === "zh" ? "刚刚" : "Just now", "BLE Nordic UART"],
  },
  {
    name: "phone-pairing",
    answers: {
      current_runtime_status: { value: runtimeStatus("handshaking") },
      ble_status: { value: "Handshaking" },
      ble_saved_devices: { value: [savedDevice({ last_connected: NOW_S - 600 })] },
      pair_status: { value: PAIR_PENDING },
    },
    act: async (page) => {
      await tab(page, "tandri");
      await page.fill(".pairing-code", "4821");
      await settle(page);
    },
    expectText: (lang) => (lang === "zh" ? ["等待输入验证码", "安全握手"] : ["Awaiting Code", "Secure handshake"]),
  },
  {
    name: "phone-scan-found",
    answers: { ble_scan: { value: FOUND } },
    act: async (page) => {
      await tab(page, "tandri");
      await hostSet(page, "ble_status", { value: "Scanning" });
      await page.click(".link-connect");
      await settle(page);
    },
    expectText: (lang) => [lang === "zh" ? "选择要连接的设备" : "Select a device to connect", "DD:EE:FF"],
  },
  {
    name: "phone-scan-error",
    answers: { ble_scan: { error: "Bluetooth adapter hci0 is powered off" } },
    act: async (page) => {
      await tab(page, "tandri");
      await page.click(".link-connect");
      await settle(page);
    },
    expectText: (lang) => [lang === "zh" ? "扫描失败" : "Scan failed", "Bluetooth adapter hci0 is powered off"],
  },
];

describe.each(["en", "zh"])("panel in %s", (lang) => {
  describe.each(["light", "dark"] as const)("%s", (theme) => {
    it.each(SCENES.map((s) => [s.name, s] as const))("%s", async (_name, scene) => {
      const page = await openPage(suite.browser, suite.server, "#/panel", {
        languages: [lang === "zh" ? "zh-CN" : "en-US"],
        // A check already made today unless the scene shows the update.
        storage: { theme, ...(scene.storage ?? { "nimbet:lastUpdateCheckDate": "2026-01-05" }) },
        answers: { ...panelAnswers(), ...scene.answers },
      });
      await page.setViewportSize({ width: 960, height: 600 });
      await settle(page);
      await scene.act?.(page);
      await settle(page);
      const text = await page.locator("#root").textContent();
      for (const want of scene.expectText?.(lang) ?? []) expect(text).toContain(want);
      expect(await overflowingTexts(page)).toEqual([]);
      await shoot(page, `panel-${scene.name}-${lang}-${theme}`);
      await page.close();
    });
  });
});

// The smallest panel the window allows.
describe("panel at 720 × 480", () => {
  it.each(["tools-advanced", "phone-pairing", "phone-scan-found"])("%s fits", async (name) => {
    const scene = SCENES.find((s) => s.name === name)!;
    const page = await openPage(suite.browser, suite.server, "#/panel", {
      languages: ["zh-CN"],
      storage: { "nimbet:lastUpdateCheckDate": "2026-01-05" },
      answers: { ...panelAnswers(), ...scene.answers },
    });
    await page.setViewportSize({ width: 720, height: 480 });
    await scene.act?.(page);
    await settle(page);
    expect(await overflowingTexts(page)).toEqual([]);
    await shoot(page, `panel-${name}-small`);
    await page.close();
  });
});
