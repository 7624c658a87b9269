// Loads Nimbet's Pi extension (src/tools/plugins/pi/index.ts) the way Pi does: the
// TypeScript turned into JavaScript (esbuild, as the web UI's packages pin it) and imported
// as a module. Time is the test's: Date.now and the requests' inactivity timers are fakes
// installed before the module loads.
import { createRequire } from "node:module";
import * as fs from "node:fs";
import * as http from "node:http";
import * as os from "node:os";
import * as path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

export const SOURCE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
export const INDEX_TS = path.join(SOURCE_DIR, "src/tools/plugins/pi/index.ts");

// The clock: starts at a fixed time and moves one millisecond at each reading.
export const clock = { now: Date.UTC(2026, 0, 2, 3, 4, 5, 0) };
// Every inactivity time-out a request asked for: { ms, fire } (fire() runs its callback).
export const timeouts = [];

export function installFakes() {
  Date.now = () => clock.now++;
  http.ClientRequest.prototype.setTimeout = function (ms, callback) {
    timeouts.push({ ms, fire: () => callback() });
    return this;
  };
}

// The module's default export, loaded from `file` (the source by default).
export async function loadExtension(file = INDEX_TS) {
  const require = createRequire(path.join(SOURCE_DIR, "ui", "package.json"));
  const esbuild = require("esbuild");
  const { code } = esbuild.transformSync(fs.readFileSync(file, "utf8"), {
    loader: "ts",
    format: "esm",
    target: "node20",
  });
  const out = fs.mkdtempSync(path.join(os.tmpdir(), "nimbet-pi-"));
  const js = path.join(out, "index.mjs");
  fs.writeFileSync(js, code);
  const module = await import(pathToFileURL(js).href);
  fs.rmSync(out, { recursive: true, force: true });
  return module.default;
}

// A Pi stand-in: records the handlers the extension registers.
export function fakePi() {
  const handlers = new Map();
  return {
    handlers,
    on(event, handler) {
      handlers.set(event, handler);
    },
  };
}

// A context as Pi hands it to handlers; `confirms` records ui.confirm calls.
export function fakeContext({ sessionId, sessionFile, cwd = "/work/project", hasUI = true, confirm = false } = {}) {
  const confirms = [];
  return {
    confirms,
    cwd,
    hasUI,
    sessionManager: {
      getSessionId: () => sessionId,
      getSessionFile: () => sessionFile,
    },
    ui: {
      confirm: async (title, message) => {
        confirms.push({ title, message });
        return typeof confirm === "function" ? confirm() : confirm;
      },
    },
  };
}
