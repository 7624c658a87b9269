// Every state of the pet view and the panel's toasts, in both languages and both themes:
// written to test-results/shots/ for a person to look at, and checked for text that runs
// past its box where nothing cuts it on purpose.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import fixtures from "../fixtures/commands.json";
import { hostEmit, openPage, overflowingTexts, pageSuite, settle, shoot, type HostAnswer } from "./page_rig";

const suite = pageSuite();

const LONG_DETAIL =
  "git log --oneline --graph --decorate --all -- src/desktop/gtk/host_window.cpp src/pet/pet_commands.cpp ui/src/pet/PetView.tsx && npm run build --workspace ui";

const state = (over: Record<string, unknown>) => ({ ...fixtures.state_change, source: "claude-code", ...over });

function petAnswers(): Record<string, HostAnswer> {
  return {
    get_pet_settings: { value: { bubble_level: "compact", show_source_badge: true, single_window_focus: true, desktop_pet_hidden: false } },
    zededu_get_active: { value: "momo" },
    zededu_spritesheet_url: { value: "/data/pets/momo/spritesheet.svg" },
    "host.file_url": { value: `${suite.server.url}pets/momo/spritesheet.svg` },
    current_runtime_status: { value: fixtures.current_runtime_status },
    approval_snapshot: { value: { total: 0, items: [] } },
    get_tool_configs: { value: fixtures.get_tool_configs },
    list_active_terminals: { value: [] },
    "host.scale_factor": { value: 1 },
    "host.outer_position": { value: { x: 0, y: 0 } },
  };
}

const approvalItem = (over: Record<string, unknown>) => ({ ...fixtures.approval_snapshot.items[0], elapsed_secs: 4, timeout_secs: 30, ...over });

type Scene = {
  name: string;
  hash: string;
  answers?: Record<string, HostAnswer>;
  act?: (page: Page) => Promise<void>;
  expectText?: (lang: string) => string[];
};

const SCENES: Scene[] = [
  { name: "pet-hidden", hash: "#/mini" },
  {
    name: "pet-bubble",
    hash: "#/mini",
    act: (page) => hostEmit(page, "state:change", state({ state: "working", tool: "Bash", detail: "git status" })),
    expectText: (lang) => [lang === "zh" ? "工作中 — Bash" : "Working — Bash"],
  },
  {
    name: "pet-bubble-cut",
    hash: "#/mini",
    act: async (page) => {
      await hostEmit(page, "settings:bubble-level", "detailed");
      await hostEmit(page, "state:change", state({ state: "thinking", tool: "Bash", detail: LONG_DETAIL }));
    },
  },
  {
    name: "pet-bubble-expanded",
    hash: "#/mini",
    act: async (page) => {
      await hostEmit(page, "settings:bubble-level", "detailed");
      await hostEmit(page, "state:change", state({ state: "thinking", tool: "Bash", detail: LONG_DETAIL }));
      await page.hover(".state-bubble");
      await settle(page);
      expect(await page.locator(".state-bubble.expanded").count()).toBe(1);
    },
  },
  {
    name: "pet-approval",
    hash: "#/mini",
    answers: {
      approval_snapshot: {
        value: {
          total: 3,
          items: [
            approvalItem({ tool_input: { command: "rm -rf build && cmake -S . -B build -G Ninja && cmake --build build" } }),
            approvalItem({ id: "tu-2" }),
            approvalItem({ id: "tu-3" }),
          ],
        },
      },
    },
    expectText: () => ["26s", "+2"],
  },
  {
    // The agent's description never stands in for the command the user allows.
    name: "pet-approval-described",
    hash: "#/mini",
    answers: {
      approval_snapshot: {
        value: { total: 1, items: [approvalItem({ tool_input: { command: "rm -rf build", description: "Remove the build folder" } })] },
      },
    },
    act: async (page) => {
      await settle(page);
      const detail = page.locator(".approval-detail");
      expect(await detail.isVisible()).toBe(true);
      expect(await detail.textContent()).toBe("rm -rf build");
      expect(await detail.getAttribute("title")).toBe("Remove the build folder");
    },
  },
  {
    name: "pet-question",
    hash: "#/mini",
    answers: {
      approval_snapshot: {
        value: {
          total: 1,
          items: [
            approvalItem({
              tool_name: "AskUserQuestion",
              tool_input: {
                questions: [
                  {
                    question: "Which database should the statistics use for the long-running daily summaries?",
                    options: [{ label: "SQLite" }, { label: "A JSON-lines file next to app.log, rotated daily" }, "", { description: "Keep it in memory" }],
                  },
                ],
              },
            }),
          ],
        },
      },
    },
  },
  {
    name: "pet-menu",
    hash: "#/mini",
    answers: {
      list_active_terminals: {
        value: [
          { session_id: "s1", source: "claude", state: "working", cwd: "/home/u/nimbet", cwd_short: "u/nimbet", pid: 4242, terminal_app: "tmux", last_event_at: 1 },
          { session_id: "s2", source: "codex", state: "approval", cwd: "/home/u/a-very-long-project-folder-name/backend-services", cwd_short: "a-very-long-project-folder-name/backend-services", pid: 4343, terminal_app: "tmux", last_event_at: 2 },
        ],
      },
    },
    act: async (page) => {
      await page.click(".pet", { button: "right" });
      await settle(page);
      // The desktop program widens the window by the width it was asked for.
      await page.setViewportSize({ width: 450, height: 280 });
      await settle(page);
    },
  },
  {
    name: "panel-toasts",
    hash: "#/panel",
    act: async (page) => {
      await hostEmit(page, "server:toast", { msg: "Nimbet could not listen on 127.0.0.1:7337", description: "Another program holds the port.\nClose it and start Nimbet again.", tone: "error" });
      await hostEmit(page, "server:toast", { msg: "tmux session nimbet-claude is gone", tone: "warning" });
      await hostEmit(page, "server:toast", { msg: "端口 7337 已被占用，请关闭占用该端口的程序后重启 Nimbet", tone: "info" });
    },
  },
];

describe.each(["en", "zh"])("in %s", (lang) => {
  describe.each(["light", "dark"] as const)("%s", (theme) => {
    it.each(SCENES.map((s) => [s.name, s] as const))("%s", async (_name, scene) => {
      const page = await openPage(suite.browser, suite.server, scene.hash, {
        languages: [lang === "zh" ? "zh-CN" : "en-US"],
        storage: { theme },
        answers: { ...(scene.hash === "#/mini" ? petAnswers() : {}), ...scene.answers },
      });
      await page.setViewportSize(scene.hash === "#/panel" ? { width: 720, height: 520 } : { width: 360, height: 280 });
      if (scene.hash === "#/mini") {
        // A desktop behind the transparent window.
        await page.evaluate((t) => (document.documentElement.style.background = t === "dark" ? "#2d3340" : "#c9d6e3"), theme);
      }
      await scene.act?.(page);
      await settle(page);
      for (const text of scene.expectText?.(lang) ?? []) expect(await page.locator("#root").textContent()).toContain(text);
      expect(await overflowingTexts(page)).toEqual([]);
      await shoot(page, `${scene.name}-${lang}-${theme}`);
      await page.close();
    });
  });
});
