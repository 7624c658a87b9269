import { defineConfig } from "vitest/config";

import { pageDefines } from "./vite.config";

// Unit tests: the page logic in jsdom against the fake bridge.
export default defineConfig({
  define: pageDefines,
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  test: {
    environment: "jsdom",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // jsdom renders slowly when the machine is busy with a parallel build; no test waits on time.
    testTimeout: 30_000,
  },
});
