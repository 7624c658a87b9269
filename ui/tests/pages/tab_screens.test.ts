// Every state of the panel tabs that a person should look at, in both languages and both
// themes: written to test-results/shots/, each checked for text that runs past its box where
// nothing cuts it on purpose.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import { HARNESS_DIST } from "./build_once";
import { hostEmit, hostSet, openPage, overflowingTexts, pageSuite, settle, shoot, type HostAnswer } from "./page_rig";
import { accountAnswers, logHistory, petLibrary, petsAnswers, settingsAnswers, SIGNED_IN, SIGNED_OUT } from "./tab_fixtures";

const suite = pageSuite(HARNESS_DIST);

type Scene = {
  name: string;
  hash: string;
  answers: () => Record<string, HostAnswer>;
  act?: (page: Page) => Promise<void>;
  expectText?: (lang: string) => string[];
};

const zh = (lang: string, en: string, cn: string) => (lang === "zh" ? cn : en);
const sheet = () => `${suite.server.url}pets/momo/spritesheet.svg`;

async function agreeAndWait(page: Page): Promise<void> {
  await page.locator(".agreement-check input").check();
  await settle(page);
}

const SCENES: Scene[] = [
  {
    name: "pets",
    hash: "#/zededu",
    answers: () => petsAnswers(sheet(), petLibrary(12)),
    act: async (page) => {
      await page.locator(".pets-setting .chip").nth(1).click();
      await settle(page, 400);
    },
    expectText: () => ["1 / 2", "Working — Bash"],
  },
  {
    name: "pets-download",
    hash: "#/zededu",
    answers: () => ({ ...petsAnswers(sheet(), petLibrary(12)), zededu_install: { pending: true } }),
    act: async (page) => {
      await page.locator(".pager-button").nth(1).click();
      await page.locator(".pets-address").fill("https://zededu.example/pets/biscuit");
      await page.locator(".pets-install").click();
      await settle(page);
      await hostEmit(page, "zededu:install-progress", "download");
    },
    expectText: (lang) => ["2 / 2", zh(lang, "Downloading pet pack...", "下载宠物包...")],
  },
  {
    name: "pets-failed",
    hash: "#/zededu",
    answers: () => ({ ...petsAnswers(sheet(), petLibrary(3)), zededu_uninstall: { error: "同步删除宠物失败: 至少保留一个宠物" } }),
    act: async (page) => {
      await page.locator(".pet-card").nth(1).locator(".pet-remove").click();
      await page.locator(".pet-card").nth(1).locator(".pet-remove-confirm").click();
      await settle(page);
      await page.locator(".pet-card").nth(2).locator(".pet-remove").click();
    },
  },
  { name: "logs", hash: "#/logs", answers: () => ({ log_read_history: { value: logHistory() } }) },
  {
    name: "logs-filtered",
    hash: "#/logs",
    answers: () => ({ log_read_history: { value: logHistory() } }),
    act: async (page) => {
      await page.locator(".logs-filter").nth(4).click();
      await page.locator(".logs-search-field").fill("hook");
      await settle(page);
    },
  },
  {
    name: "logs-empty",
    hash: "#/logs",
    answers: () => ({ log_read_history: { value: logHistory() } }),
    act: async (page) => {
      await page.locator(".logs-search-field").fill("no such line");
      await settle(page);
    },
  },
  {
    name: "settings-no-tmux",
    hash: "#/settings",
    answers: () => ({
      ...settingsAnswers({ installed: false, tmux_available: false, tmux_conf_exists: false }),
      install_cli_to_path: { value: "已安装 nimbet 到 ~/.local/bin/nimbet" },
    }),
    act: async (page) => {
      await hostSet(page, "cli_install_status", { value: { installed: true, removable: true, tmux_available: false, tmux_conf_exists: false } });
      await page.locator(".settings-cli .settings-button").click();
      await settle(page);
    },
  },
  {
    name: "settings-no-xclip",
    hash: "#/settings",
    answers: () => settingsAnswers({ installed: true, tmux_available: true, tmux_conf_exists: false, xclip_available: false }),
    expectText: () => ["sudo apt install xclip"],
  },
  {
    name: "settings-on-path",
    hash: "#/settings",
    answers: () => settingsAnswers({ installed: true, removable: false, tmux_available: true, tmux_conf_exists: false }),
    expectText: (lang) => [zh(lang, "nimbet on your PATH already does this", "PATH 上的 nimbet 已能做到")],
  },
  {
    name: "settings-conf",
    hash: "#/settings",
    answers: () => settingsAnswers({ installed: true, tmux_available: true, tmux_conf_exists: true }),
    expectText: () => ["v0.1.0"],
  },
  {
    name: "account-qr",
    hash: "#/account",
    answers: () => accountAnswers(SIGNED_OUT),
    act: agreeAndWait,
  },
  {
    name: "account-expired",
    hash: "#/account",
    answers: () => accountAnswers(SIGNED_OUT),
    act: async (page) => {
      await agreeAndWait(page);
      await settle(page, 300_000);
    },
    expectText: (lang) => [zh(lang, "QR code expired", "二维码已过期")],
  },
  {
    name: "account-code",
    hash: "#/account",
    answers: () => accountAnswers(SIGNED_OUT),
    act: async (page) => {
      await agreeAndWait(page);
      await page.locator(".mode").nth(1).click();
      await page.locator(".target-field").fill("138 0013-8000");
      await page.locator(".send-code").click();
      await settle(page, 3000);
    },
    expectText: (lang) => [zh(lang, "Code sent to +8613800138000", "验证码已发送至 +8613800138000"), zh(lang, "Resend (57s)", "重新发送 (57s)")],
  },
  {
    name: "account-bind-failed",
    hash: "#/account",
    answers: () => ({ ...accountAnswers(SIGNED_OUT), account_bind_poll: { error: "bind poll failed: consumed without device_uuid" } }),
    act: async (page) => {
      await agreeAndWait(page);
      await settle(page, 2000);
    },
    expectText: (lang) => [zh(lang, "Sign-in did not complete", "登录未完成"), "bind poll failed: consumed without device_uuid"],
  },
  { name: "account-profile", hash: "#/account", answers: () => accountAnswers({ ...SIGNED_IN, nickname: null, avatar_url: null }) },
  {
    name: "account-store-unavailable",
    hash: "#/account",
    answers: () => accountAnswers({ ...SIGNED_IN, credential_store: "unavailable" }),
    expectText: (lang) => [zh(lang, "The system keyring (Secret Service) is not available", "系统密钥环(Secret Service)不可用")],
  },
  { name: "account-card", hash: "#/account", answers: () => accountAnswers(SIGNED_IN), expectText: () => ["d-1"] },
];

describe.each(["en", "zh"])("in %s", (lang) => {
  describe.each(["light", "dark"] as const)("%s", (theme) => {
    it.each(SCENES.map((s) => [s.name, s] as const))("%s", async (_name, scene) => {
      const page = await openPage(suite.browser, suite.server, scene.hash, {
        languages: [lang === "zh" ? "zh-CN" : "en-US"],
        storage: { theme },
        answers: scene.answers(),
      });
      await page.setViewportSize({ width: 960, height: 600 });
      await scene.act?.(page);
      await settle(page);
      // The whole tab in one picture: the window as tall as the tab's content.
      const content = await page.locator(".harness-content").evaluate((el) => el.scrollHeight - el.clientHeight);
      if (content > 0) await page.setViewportSize({ width: 960, height: 600 + content });
      await settle(page);
      for (const text of scene.expectText?.(lang) ?? []) expect(await page.locator("#root").textContent()).toContain(text);
      expect(await overflowingTexts(page)).toEqual([]);
      await shoot(page, `tab-${scene.name}-${lang}-${theme}`);
      await page.close();
    });
  });
});
