import { defineConfig } from "vite";

// The maker's web site, without a trailing slash: the account view opens its "/terms" and
// "/privacy" pages through `open_update_website`, which opens addresses on this site only.
// A build for another site sets NIMBET_SITE_ROOT to the address the desktop program is built with.
export const SITE_ROOT = (process.env.NIMBET_SITE_ROOT || "https://nimbet.app").replace(/\/+$/, "");
export const pageDefines = { __NIMBET_SITE_ROOT__: JSON.stringify(SITE_ROOT) };

// One script, one style sheet and the logo, under fixed names: the desktop program embeds
// ui/dist as it is and serves it as nimbet://app/…, so paths stay relative.
export default defineConfig({
  base: "./",
  define: pageDefines,
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: "assets/app.js",
        assetFileNames: (info) => (info.names.some((n) => n.endsWith(".css")) ? "assets/app.css" : "assets/[name][extname]"),
      },
    },
  },
});
