// The built page in headless Chromium: served from a loopback server with the page's own
// content-security policy, with a scripted desktop program in place of the host's message
// handler and the page clock installed, so timers move only when a test moves them.
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, normalize, sep } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { afterAll, beforeAll } from "vitest";

import { STATE_TABLE } from "../../src/pet/states";
import { PAGE_DIST, UI_DIR } from "./build_once";

export const SHOTS_DIR = join(UI_DIR, "test-results/shots");

export const CSP =
  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob: https: nimbet-file:; " +
  "font-src 'self'; connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
};

// A stand-in sprite sheet: 8 frames of 192 × 208 px per state row, a round creature in the
// state's colour that bobs as the frames go by.
export function spriteSheetSvg(): string {
  const parts: string[] = [];
  for (const style of Object.values(STATE_TABLE)) {
    for (let f = 0; f < 8; f++) {
      const x = f * 192 + 96;
      const y = style.row * 208 + 118 + Math.round(Math.sin((f / 8) * Math.PI * 2) * 6);
      parts.push(
        `<ellipse cx="${x}" cy="${y + 62}" rx="48" ry="8" fill="rgba(0,0,0,0.25)"/>`,
        `<ellipse cx="${x}" cy="${y}" rx="62" ry="56" fill="${style.color}" stroke="#1d1d1f" stroke-width="5"/>`,
        `<circle cx="${x - 22}" cy="${y - 8}" r="8" fill="#1d1d1f"/><circle cx="${x + 22}" cy="${y - 8}" r="8" fill="#1d1d1f"/>`,
        `<path d="M${x - 12} ${y + 16} Q${x} ${y + 26} ${x + 12} ${y + 16}" stroke="#1d1d1f" stroke-width="5" fill="none" stroke-linecap="round"/>`,
      );
    }
  }
  return `<svg xmlns="http://www.w3.org/2000/svg" width="1536" height="1872" viewBox="0 0 1536 1872">${parts.join("")}</svg>`;
}

export interface PageServer {
  url: string;
  close(): Promise<void>;
}

// The built page, or with `dist` = HARNESS_DIST the panel tabs' test page.
export async function servePage(dist: string = PAGE_DIST): Promise<PageServer> {
  const sheet = spriteSheetSvg();
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    if (path === "/pets/momo/spritesheet.svg") {
      res.writeHead(200, { "content-type": TYPES[".svg"] });
      res.end(sheet);
      return;
    }
    const file = normalize(join(dist, path === "/" ? "index.html" : path));
    if (!file.startsWith(dist + sep)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = readFileSync(file);
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream", "content-security-policy": CSP });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function launchBrowser(): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), "nimbet-ui-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 360, height: 280 },
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// One server and one browser for a test file.
export function pageSuite(dist: string = PAGE_DIST): { browser: Browser; server: PageServer } {
  const suite = {} as { browser: Browser; server: PageServer };
  beforeAll(async () => {
    suite.server = await servePage(dist);
    suite.browser = await launchBrowser();
  });
  afterAll(async () => {
    await suite.browser?.close();
    await suite.server?.close();
  });
  return suite;
}

// `pending`: the call never settles (an action still running).
export type HostAnswer = { value: unknown } | { error: string } | { pending: true };

export interface HostSetup {
  answers?: Record<string, HostAnswer>;
  storage?: Record<string, string>;
  languages?: string[];
}

interface HostInit {
  answers: Record<string, HostAnswer>;
  storage: Record<string, string>;
  languages: string[] | null;
}

// Runs in the page before its own script: the scripted desktop program.
function installFakeHost(init: HostInit): void {
  const table = new Map(Object.entries(init.answers));
  const calls: { cmd: string; args: unknown }[] = [];
  // Storage is set up for the first load only: a reload finds what the page stored.
  if (sessionStorage.getItem("__host_seeded") === null) {
    sessionStorage.setItem("__host_seeded", "1");
    localStorage.clear();
    for (const [k, v] of Object.entries(init.storage)) localStorage.setItem(k, v);
  }
  if (init.languages) {
    const langs = init.languages;
    Object.defineProperty(navigator, "languages", { configurable: true, get: () => langs });
  }
  const w = window as unknown as Record<string, unknown>;
  const host = {
    calls,
    set(cmd: string, answer: HostAnswer) {
      table.set(cmd, answer);
    },
    emit(name: string, payload: unknown) {
      (w.__nimbet_emit as ((n: string, p: string) => void) | undefined)?.(name, JSON.stringify(payload));
    },
  };
  w.__host = host;
  w.webkit = {
    messageHandlers: {
      nimbet: {
        postMessage(msg: { cmd: string; args: { event?: string; payload?: unknown } }) {
          calls.push(msg);
          if (msg.cmd === "host.emit") {
            queueMicrotask(() => host.emit(msg.args.event ?? "", msg.args.payload));
            return Promise.resolve(null);
          }
          const a = table.get(msg.cmd);
          if (!a) return Promise.resolve(null);
          if ("error" in a) return Promise.reject(new Error(a.error));
          if ("pending" in a) return new Promise(() => undefined);
          return Promise.resolve(structuredClone(a.value));
        },
      },
    },
  };
}

export async function openPage(browser: Browser, server: PageServer, hash: string, setup: HostSetup = {}): Promise<Page> {
  const page = await browser.context.newPage();
  await page.clock.install({ time: new Date("2026-01-05T09:30:00Z") });
  await page.addInitScript(installFakeHost, {
    answers: setup.answers ?? {},
    storage: setup.storage ?? {},
    languages: setup.languages ?? null,
  } satisfies HostInit);
  await page.goto(server.url + hash);
  await settle(page);
  return page;
}

// Lets the page's deferred work run: the clock moves `ms` and replies come in.
export async function settle(page: Page, ms = 150): Promise<void> {
  await page.clock.runFor(ms);
  await page.evaluate(() => new Promise((r) => queueMicrotask(() => r(null))));
}

export async function hostCalls(page: Page, cmd?: string): Promise<{ cmd: string; args: unknown }[]> {
  const calls = await page.evaluate(() => (window as unknown as { __host: { calls: { cmd: string; args: unknown }[] } }).__host.calls);
  return cmd ? calls.filter((c) => c.cmd === cmd) : calls;
}

export async function hostEmit(page: Page, name: string, payload: unknown): Promise<void> {
  await page.evaluate(([n, p]) => (window as unknown as { __host: { emit(n: string, p: unknown): void } }).__host.emit(n as string, p), [name, payload]);
  await settle(page);
}

export async function hostSet(page: Page, cmd: string, answer: HostAnswer): Promise<void> {
  await page.evaluate(([c, a]) => (window as unknown as { __host: { set(c: string, a: unknown): void } }).__host.set(c as string, a), [cmd, answer] as const);
}

// Text elements and boxes whose content runs past them where no ellipsis or line clamp cuts it.
export async function overflowingTexts(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const out: string[] = [];
    const boxes = new Set([".bubble-content", ".approval-head", ".approval-buttons", ".toast", ".pet-menu"]);
    for (const el of document.querySelectorAll<HTMLElement>("#root *")) {
      const holdsText = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent!.trim() !== "");
      const isBox = [...boxes].some((sel) => el.matches(sel));
      if (!holdsText && !isBox) continue;
      const cs = getComputedStyle(el);
      if (cs.display === "inline" || cs.display === "none") continue;
      const clamp = cs.getPropertyValue("-webkit-line-clamp");
      const cut = cs.textOverflow === "ellipsis" || (clamp !== "" && clamp !== "none") || cs.overflowY === "auto";
      const over = el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1;
      const r = el.getBoundingClientRect();
      // What a scrolling box holds may lie past the window: it scrolls into view.
      let scrolled = false;
      for (let up = el.parentElement; up && !scrolled; up = up.parentElement) {
        const oy = getComputedStyle(up).overflowY;
        scrolled = oy === "auto" || oy === "scroll";
      }
      const outside =
        r.right > window.innerWidth + 0.5 || r.left < -0.5 || (!scrolled && (r.top < -0.5 || r.bottom > window.innerHeight + 0.5));
      if ((over && !cut) || outside) out.push(`${el.className || el.tagName}: ${el.textContent?.slice(0, 40)}`);
    }
    return out;
  });
}

export async function shoot(page: Page, name: string): Promise<void> {
  mkdirSync(SHOTS_DIR, { recursive: true });
  await page.screenshot({ path: join(SHOTS_DIR, `${name}.png`) });
}
