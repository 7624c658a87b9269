import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";

import fixtures from "../fixtures/commands.json";
import { PAGE_DIST } from "./build_once";
import { CSP, hostCalls, hostEmit, openPage, pageSuite, settle } from "./page_rig";

const suite = pageSuite();

const files = (dir: string): string[] =>
  readdirSync(dir).flatMap((n) => (statSync(join(dir, n)).isDirectory() ? files(join(dir, n)) : [join(dir, n)]));

describe("built page", () => {
  it("is index.html, one script, one style sheet and the logo", () => {
    expect(files(PAGE_DIST).map((f) => relative(PAGE_DIST, f)).sort()).toEqual([
      "assets/app.css",
      "assets/app.js",
      "index.html",
      "logo.svg",
    ]);
    const html = readFileSync(join(PAGE_DIST, "index.html"), "utf8");
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<title>Nimbet<\/title>/);
    expect(html.match(/<script\b/g)).toHaveLength(1);
    expect(html.match(/rel="stylesheet"/g)).toHaveLength(1);
    expect(html).toMatch(/<div id="root"><\/div>/);
    expect(html).toContain(`content="${CSP}"`);
  });

  it.each([
    ["#/panel", "panel"],
    ["", "pet"],
    ["#/mini", "pet"],
    ["#/panel/", "pet"],
    ["#/Panel", "pet"],
  ])("draws %j as the %s view, and keeps it when the fragment changes", async (hash, view) => {
    const page = await openPage(suite.browser, suite.server, hash);
    expect(await page.locator(view === "panel" ? ".panel-view" : ".pet-view").count()).toBe(1);
    await page.evaluate((h) => (window.location.hash = h === "#/panel" ? "#/mini" : "#/panel"), hash);
    await settle(page);
    expect(await page.locator(view === "panel" ? ".panel-view" : ".pet-view").count()).toBe(1);
    await page.close();
  });

  it("is transparent, unselectable and lists the Chinese fonts", async () => {
    const page = await openPage(suite.browser, suite.server, "#/mini");
    const css = await page.evaluate(() => {
      const s = getComputedStyle(document.body);
      return { bg: s.backgroundColor, html: getComputedStyle(document.documentElement).backgroundColor, select: s.userSelect, font: s.fontFamily };
    });
    expect(css.bg).toBe("rgba(0, 0, 0, 0)");
    expect(css.html).toBe("rgba(0, 0, 0, 0)");
    expect(css.select).toBe("none");
    expect(css.font).toContain('"Noto Sans CJK SC"');
    expect(css.font).toContain('"Microsoft YaHei"');
    await page.close();
  });
});

describe("theme at start", () => {
  it.each<[string | null, "light" | "dark", string, string]>([
    ["dark", "light", "dark", "rgb(40, 42, 54)"],
    ["light", "dark", "light", "rgb(246, 247, 251)"],
    [null, "dark", "dark", "rgb(40, 42, 54)"],
    ["Dark", "dark", "dark", "rgb(40, 42, 54)"],
  ])("stored %j with the system %s paints the panel %s", async (stored, system, resolved, bg) => {
    const page = await openPage(suite.browser, suite.server, "#/panel", {
      storage: stored === null ? {} : { theme: stored },
      answers: { "host.theme": { value: system } },
    });
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe(resolved);
    expect(await page.evaluate(() => getComputedStyle(document.querySelector(".panel-view")!).backgroundColor)).toBe(bg);
    expect((await hostCalls(page, "host.set_theme")).map((c) => c.args)).toEqual([
      { theme: stored === "dark" || stored === "light" ? stored : "system" },
    ]);
    await page.close();
  });
});

describe("outside text and the policy", () => {
  it("shows a server toast's markup as text", async () => {
    const page = await openPage(suite.browser, suite.server, "#/panel");
    const msg = '<img src=x onerror="window.pwned=1">';
    await hostEmit(page, "server:toast", { msg, description: "<b>bold</b>\nsecond line" });
    await settle(page, 500);
    expect(await page.locator(".toast-title").textContent()).toBe(msg);
    expect(await page.locator(".toast-description").textContent()).toBe("<b>bold</b>\nsecond line");
    expect(await page.locator(".toast img, .toast b").count()).toBe(0);
    expect(await page.locator(".toast").getAttribute("class")).toContain("toast-error");
    expect(await page.evaluate(() => (window as unknown as { pwned?: number }).pwned)).toBeUndefined();
    await page.close();
  });

  it("shows no toast in the pet window", async () => {
    const page = await openPage(suite.browser, suite.server, "#/mini");
    await hostEmit(page, "server:toast", { msg: "port busy", tone: "error" });
    expect(await page.locator(".toast").count()).toBe(0);
    await page.close();
  });

  it("blocks inline script and style", async () => {
    const page = await openPage(suite.browser, suite.server, "#/mini");
    await page.evaluate(() => {
      const w = window as unknown as { violations: string[] };
      w.violations = [];
      document.addEventListener("securitypolicyviolation", (e) => w.violations.push(e.effectiveDirective));
      const script = document.createElement("script");
      script.textContent = "window.inlineRan = 1";
      document.body.appendChild(script);
      const style = document.createElement("style");
      style.textContent = "body { background: red }";
      document.head.appendChild(style);
    });
    await settle(page);
    await page.waitForFunction(() => (window as unknown as { violations: string[] }).violations.length >= 2);
    const result = await page.evaluate(() => ({
      violations: (window as unknown as { violations: string[] }).violations,
      ran: (window as unknown as { inlineRan?: number }).inlineRan,
      bg: getComputedStyle(document.body).backgroundColor,
    }));
    // The header and the meta element both report.
    expect([...new Set(result.violations)].sort()).toEqual(["script-src-elem", "style-src-elem"]);
    expect(result.ran).toBeUndefined();
    expect(result.bg).toBe("rgba(0, 0, 0, 0)");
    await page.close();
  });

  it("writes the backfill's trace line", async () => {
    const page = await openPage(suite.browser, suite.server, "#/mini", {
      answers: { current_runtime_status: { value: fixtures.current_runtime_status } },
    });
    const lines = (await hostCalls(page, "debug_frontend_log")).map((c) => (c.args as { msg: string }).msg);
    expect(lines).toContain(
      "[NT_TRACE][desktop_ui:state_backfill] state=idle src=desktop cmd=- transport=none ble=disconnected relay=disconnected reason=no_ios_link msg_len=0 path=-",
    );
    await page.close();
  });
});
