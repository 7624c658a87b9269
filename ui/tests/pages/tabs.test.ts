// The panel tabs on the built test page in headless Chromium: outside text stays text, the
// logs rows alone can be selected, and the language choice outlives a reload.
import { describe, expect, it } from "vitest";

import { HARNESS_DIST } from "./build_once";
import { hostCalls, openPage, pageSuite, settle } from "./page_rig";
import { logHistory, petsAnswers, settingsAnswers } from "./tab_fixtures";

const suite = pageSuite(HARNESS_DIST);

describe("panel tabs", () => {
  it("shows a pet named <b>x</b> as those characters", async () => {
    const pets = [{ meta: { id: "x", displayName: "<b>x</b>", author: "<i>y</i>" }, installed: true }];
    const page = await openPage(suite.browser, suite.server, "#/zededu", {
      answers: petsAnswers(`${suite.server.url}pets/momo/spritesheet.svg`, pets),
    });
    await page.setViewportSize({ width: 960, height: 600 });
    expect(await page.locator(".pet-name").textContent()).toBe("<b>x</b>");
    expect(await page.locator(".pet-author").textContent()).toBe("by <i>y</i>");
    expect(await page.locator(".pet-card b, .pet-card i").count()).toBe(0);
    // The preview's sheet came through the local-file URL and loaded under the page's policy.
    expect(await page.locator(".pet-card .sprite").evaluate((el) => getComputedStyle(el).backgroundImage)).toContain("/pets/momo/spritesheet.svg");
    await page.close();
  });

  it("lets the logs rows be selected, and nothing else", async () => {
    const page = await openPage(suite.browser, suite.server, "#/logs", { answers: { log_read_history: { value: logHistory() } } });
    await page.setViewportSize({ width: 960, height: 600 });
    const select = (sel: string) => page.locator(sel).first().evaluate((el) => getComputedStyle(el).userSelect);
    expect(await select(".log-message")).toBe("text");
    expect(await select(".log-time")).toBe("text");
    expect(await select(".logs-filter")).toBe("none");
    expect(await select(".harness-header")).toBe("none");

    await page.locator(".log-message").first().click({ clickCount: 3 });
    expect(await page.evaluate(() => window.getSelection()!.toString())).toContain("[claude] PreToolUse: Bash git status --short");
    await page.evaluate(() => window.getSelection()!.removeAllRanges());
    await page.locator(".harness-header").click({ clickCount: 3 });
    await page.locator(".logs-filter").first().click({ clickCount: 3 });
    expect(await page.evaluate(() => window.getSelection()!.toString())).toBe("");

    await page.locator(".log-row").first().hover();
    await page.locator(".log-copy").first().click();
    await settle(page);
    const [copied] = await hostCalls(page, "host.copy_text");
    expect((copied.args as { text: string }).text).toMatch(/^\S.* \[hook\] info: \[claude\] PreToolUse: Bash git status --short$/);
    await page.close();
  });

  it("keeps the language choice over a reload, and forgets it for system", async () => {
    const page = await openPage(suite.browser, suite.server, "#/settings", {
      languages: ["en-US"],
      answers: settingsAnswers({ installed: false, tmux_available: true, tmux_conf_exists: false }),
    });
    expect(await page.locator(".settings-select").inputValue()).toBe("system");
    await page.locator(".settings-select").selectOption("zh");
    await settle(page);
    expect(await page.locator(".harness-header").textContent()).toBe("设置");
    await page.reload();
    await settle(page);
    expect(await page.locator(".settings-select").inputValue()).toBe("zh");
    expect(await page.locator(".harness-header").textContent()).toBe("设置");
    expect(await page.locator("html").getAttribute("lang")).toBe("zh-CN");

    await page.locator(".settings-select").selectOption("system");
    await settle(page);
    await page.reload();
    await settle(page);
    expect(await page.locator(".settings-select").inputValue()).toBe("system");
    expect(await page.locator(".harness-header").textContent()).toBe("Settings");
    await page.close();
  });
});
