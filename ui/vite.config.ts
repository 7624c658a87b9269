import { defineConfig } from "vite";

// The pages are served from nimbet://app/ by the desktop program; the build must not
// need inline scripts, which the content-security policy refuses.
export default defineConfig({
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
});
