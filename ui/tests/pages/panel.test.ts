// The panel frame and its first tab in the built page: window drag, the once-a-day update
// check across a reload, and outside text holding markup.
import { describe, expect, it } from "vitest";

import { DETECTED, hookRow, TOOL_CONFIGS, UPDATE_INFO } from "../fixtures/panel";
import { hostCalls, hostEmit, hostSet, openPage, pageSuite, settle } from "./page_rig";

const suite = pageSuite();

describe("panel frame", () => {
  it("drags the window from the header and the sidebar, not from their buttons", async () => {
    const page = await openPage(suite.browser, suite.server, "#/panel");
    await page.setViewportSize({ width: 960, height: 600 });
    const drags = async () => (await hostCalls(page, "host.start_dragging")).length;

    const header = (await page.locator(".panel-header").boundingBox())!;
    await page.mouse.move(header.x + header.width - 20, header.y + 10);
    await page.mouse.down();
    await page.mouse.up();
    await settle(page);
    expect(await drags()).toBe(1);

    const card = (await page.locator(".sidebar-card").boundingBox())!;
    await page.mouse.move(card.x + card.width / 2, card.y + 10);
    await page.mouse.down();
    await page.mouse.up();
    await settle(page);
    expect(await drags()).toBe(2);

    // A tab, the account button and the right button start nothing.
    await page.click('.sidebar-tab[data-tab="logs"]');
    await page.click(".account-button");
    await page.click(".panel-header", { button: "right" });
    await settle(page);
    expect(await drags()).toBe(2);
    expect(await page.locator(".panel-title").textContent()).toBe("Account");
    await page.close();
  });

  it("checks for an update once a day: a toast on a fresh storage, nothing after a reload", async () => {
    const answers = { check_app_update: { value: UPDATE_INFO } };
    const first = await openPage(suite.browser, suite.server, "#/panel", { answers });
    await settle(first);
    expect(await hostCalls(first, "check_app_update")).toHaveLength(1);
    expect(await first.locator(".toast-title").textContent()).toBe("New version available");
    expect(await first.locator(".toast-description").textContent()).toBe(
      "Current version 0.1.0, latest version 0.2.0\n\nWhat's new:\nFaster pet",
    );
    const stored = await first.evaluate(() => localStorage.getItem("nimbet:lastUpdateCheckDate"));
    const today = await first.evaluate(() => {
      const d = new Date();
      return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
    });
    expect(stored).toBe(today);
    await first.click(".toast-action");
    await settle(first);
    expect((await hostCalls(first, "open_update_website")).map((c) => c.args)).toEqual([{ url: UPDATE_INFO.download_url }]);
    await first.close();

    const again = await openPage(suite.browser, suite.server, "#/panel", { answers, storage: { "nimbet:lastUpdateCheckDate": stored! } });
    await settle(again);
    expect(await hostCalls(again, "check_app_update")).toHaveLength(0);
    expect(await again.locator(".toast").count()).toBe(0);
    await again.close();
  });

  it("shows a tool name and an error text holding markup as written", async () => {
    const name = '<img src=x onerror="window.pwned=1">';
    const page = await openPage(suite.browser, suite.server, "#/panel", {
      storage: { "nimbet:lastUpdateCheckDate": "2026-01-05" },
      answers: {
        detect_tools: { value: [...DETECTED, hookRow(name, { config_path: "<b>/etc/x</b>" })] },
        get_tool_configs: { value: TOOL_CONFIGS },
        install_hook: { error: '<script>window.pwned=2</script><b>hooks file is read-only</b>' },
      },
    });
    await page.setViewportSize({ width: 960, height: 600 });
    const card = page.locator(".tool-card").filter({ hasText: "onerror" });
    expect(await card.locator(".tool-name").textContent()).toBe(name);
    expect(await card.locator(".tool-path").textContent()).toBe("<b>/etc/x</b>");
    await card.locator(".tool-connect").click();
    await settle(page);
    expect((await hostCalls(page, "install_hook")).map((c) => c.args)).toEqual([{ tool: name.toLowerCase() }]);
    expect(await page.locator(".toast-title").textContent()).toBe("Connect failed");
    expect(await page.locator(".toast-description").textContent()).toBe(
      "<script>window.pwned=2</script><b>hooks file is read-only</b>",
    );
    expect(await page.locator("#root img[src='x'], #root b, #root script").count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { pwned?: number }).pwned)).toBeUndefined();
    await page.close();
  });

  it.each([
    ["a picture that loads", true],
    ["a picture that fails to load", false],
  ])("shows the avatar from the cache: %s", async (_what, loads) => {
    const picture = loads ? "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='8' height='8'/%3E" : `${suite.server.url}no-such-avatar.png`;
    const page = await openPage(suite.browser, suite.server, "#/panel", {
      storage: { "nimbet:lastUpdateCheckDate": "2026-01-05" },
      answers: {
        account_status: { value: { bound: true, device_uuid: "d-1", nickname: "Mia", avatar_url: "https://cdn.example/a.png" } },
        avatar_cached_path: { value: "/data/avatar_cache/a.png" },
        "host.file_url": { value: picture },
      },
    });
    await settle(page, 500);
    expect((await hostCalls(page, "avatar_cached_path")).map((c) => c.args)).toEqual([{ url: "https://cdn.example/a.png" }]);
    expect((await hostCalls(page, "host.file_url")).map((c) => c.args)).toEqual([{ path: "/data/avatar_cache/a.png" }]);
    if (loads) {
      await page.waitForFunction(() => (document.querySelector(".account-button img") as HTMLImageElement | null)?.complete === true);
      expect(await page.locator(".account-button img").getAttribute("src")).toBe(picture);
    } else {
      // The grey circle stands in once the picture fails.
      await page.waitForFunction(() => !document.querySelector(".account-button img") && !!document.querySelector(".account-button .avatar-empty"));
    }
    await hostSet(page, "account_status", { value: { bound: false, device_uuid: null, nickname: null, avatar_url: null } });
    await hostEmit(page, "window:focus", true);
    expect(await page.locator(".account-name").textContent()).toBe("Not logged in");
    expect(await page.locator(".account-button .avatar-empty").count()).toBe(1);
    await page.close();
  });
});
