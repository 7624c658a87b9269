import { afterEach, describe, expect, it } from "vitest";

import { setLanguage, t, textIn, translate } from "../../src/i18n";
import { en } from "../../src/i18n/en";
import { keysOf, lookup, type TextTree } from "../../src/i18n/texts";
import { zh } from "../../src/i18n/zh";

const placeholders = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();

afterEach(() => setLanguage("en"));

describe("text tables", () => {
  it("hold the same 245 keys in 17 groups, in the same order", () => {
    const enKeys = keysOf(en);
    expect(keysOf(zh)).toEqual(enKeys);
    expect(enKeys).toHaveLength(245);
    const groups = new Map<string, number>();
    for (const k of enKeys) groups.set(k.split(".")[0], (groups.get(k.split(".")[0]) ?? 0) + 1);
    expect(Object.fromEntries(groups)).toEqual({
      state: 9,
      nav: 6,
      connect: 76,
      approval: 4,
      account: 1,
      logs: 9,
      zededu: 13,
      theme: 3,
      settings: 11,
      accountPanel: 47,
      settingsPanel: 25,
      zededuPanel: 7,
      connectTandri: 2,
      panelApp: 9,
      miniApp: 3,
      bleState: 13,
      cliToast: 7,
    });
  });

  it("give every key the same placeholders in both languages and no empty text", () => {
    for (const key of keysOf(en)) {
      const e = lookup(en, key)!;
      const z = lookup(zh, key)!;
      expect(e, key).not.toBe("");
      expect(z, key).not.toBe("");
      expect(placeholders(z), key).toEqual(placeholders(e));
    }
  });

  it("write every Chinese text with Chinese characters, except the two that read the same", () => {
    const same = new Set(["connect.bleSubtitle", "settings.langEn"]);
    for (const key of keysOf(zh)) {
      const text = lookup(zh, key)!;
      if (same.has(key)) expect(text, key).toBe(lookup(en, key));
      else expect(text, key).toMatch(/\p{Script=Han}/u);
    }
  });

  it.each([
    ["connect.pairing.codeHint", "Enter the 6-digit code shown on your iPhone.", "输入 iPhone 上显示的 6 位配对码。"],
    ["connect.launchStartedBody", "{{tool}} is starting in “{{folder}}”.", "{{tool}} 正在项目「{{folder}}」中启动。"],
    [
      "connect.kiroNoticeBody",
      "Kiro hooks are per-agent. Launch Kiro with:\nkiro-cli --agent nimbet\nor type /agent swap nimbet in a session.",
      "Kiro 的钩子只对当前 agent 生效。下次启动 Kiro 时加上参数：\nkiro-cli --agent nimbet\n或在交互内输入 /agent swap nimbet。",
    ],
    [
      "cliToast.applyHint",
      'Remote control requires tmux. Click "Apply now" to create ~/.tmux.conf in one step: enables mouse wheel scrolling and y / Ctrl-y to copy to the system clipboard.',
      "远程控制依赖 tmux。点「立即应用」可一键创建 ~/.tmux.conf：开启鼠标滚轮滚动，y / Ctrl-y 复制到系统剪贴板。",
    ],
    ["accountPanel.termsOfService", "Terms of Service", "《服务协议》"],
    ["accountPanel.agreePrefix", "I have read and agree to the ", "已阅读并同意"],
    ["panelApp.updateDescriptionWithNotes", "Current version {{current}}, latest version {{latest}}\n\nWhat's new:\n{{notes}}", "当前版本 {{current}}, 最新版本 {{latest}}\n\n更新内容:\n{{notes}}"],
    ["settingsPanel.tmuxApplyNow", "Apply now", "立即应用"],
    ["cliToast.applyNow", "Apply now", "立即应用"],
    ["connect.detected", "Detected", "已检测到"],
    ["connect.notDetected", "Not Installed", "未安装"],
    ["connect.launch", "Open Project", "打开项目"],
    ["connect.timeoutAction", "On Timeout", "超时处理"],
    ["connect.timeoutUnit", "sec", "秒"],
    ["zededu.sourceBadge", "AI Tool", "AI 工具"],
    ["zededu.install", "Download", "下载"],
    ["logs.clear", "Clear", "清空"],
    ["panelApp.loginRegister", "Log in / Sign up", "登录 / 注册"],
    ["panelApp.openWebsite", "Open website", "打开官网"],
  ])("%s reads as written", (key, e, z) => {
    expect(lookup(en, key)).toBe(e);
    expect(lookup(zh, key)).toBe(z);
  });
});

describe("t", () => {
  it("fills placeholders in the window's language", () => {
    expect(t("zededu.by", { author: "Lin" })).toBe("by Lin");
    expect(textIn("en", "cliToast.installPrompt", { command: "sudo apt install tmux" })).toBe(
      "Remote control requires tmux. Please install it first: sudo apt install tmux.",
    );
    setLanguage("zh");
    expect(t("zededu.by", { author: "Lin" })).toBe("作者 Lin");
    expect(t("cliToast.installPrompt", { command: "sudo apt install tmux" })).toBe(
      "远程控制依赖 tmux，请先安装：sudo apt install tmux。",
    );
    expect(t("connect.pairing.title")).toBe("安全握手");
  });

  it("inserts filled values as they are, markup included, for drawing as text", () => {
    expect(t("zededuPanel.addedToLibrary", { name: "<b>{{x}}</b>" })).toBe("<b>{{x}}</b> added to your pet library");
  });

  it("shows the English text for a key the chosen table lacks", () => {
    const partial: TextTree = { state: { idle: "空闲" } };
    expect(translate(partial, "state.idle")).toBe("空闲");
    expect(translate(partial, "state.working")).toBe("Working");
    expect(translate(partial, "zededu.by", { author: "Lin" })).toBe("by Lin");
    expect(translate(partial, "no.such")).toBe("no.such");
  });
});
