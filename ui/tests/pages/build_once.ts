// Builds the page once for all page tests, into a folder of the test results, with the same
// configuration as `npm run build`.
import { rmSync } from "node:fs";
import { join } from "node:path";
import { build } from "vite";

export const UI_DIR = join(__dirname, "../..");
export const PAGE_DIST = join(UI_DIR, "test-results/page-dist");
// The panel tabs in a stand-in frame (tests/pages/harness), built with the same settings.
export const HARNESS_DIST = join(UI_DIR, "test-results/harness-dist");

export default async function setup(): Promise<void> {
  rmSync(PAGE_DIST, { recursive: true, force: true });
  await build({
    root: UI_DIR,
    configFile: join(UI_DIR, "vite.config.ts"),
    logLevel: "warn",
    build: { outDir: PAGE_DIST, emptyOutDir: true },
  });
  rmSync(HARNESS_DIST, { recursive: true, force: true });
  await build({
    root: join(UI_DIR, "tests/pages/harness"),
    configFile: join(UI_DIR, "vite.config.ts"),
    logLevel: "warn",
    build: { outDir: HARNESS_DIST, emptyOutDir: true },
  });
}
