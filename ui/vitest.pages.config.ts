import { defineConfig } from "vitest/config";

// Page tests: the built page in headless Chromium, driven by playwright-core.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/pages/**/*.test.ts"],
    globalSetup: ["tests/pages/build_once.ts"],
    testTimeout: 60_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
