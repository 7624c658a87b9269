// The built page speaks of Linux only: no text of another system's build (its clipboard
// program, its package manager, WSL or macOS) is in the bundle at all.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { expect, it } from "vitest";

import { PAGE_DIST } from "./build_once";

it("holds no text of another system's build", () => {
  const dir = join(PAGE_DIST, "assets");
  const scripts = readdirSync(dir).filter((f) => f.endsWith(".js"));
  expect(scripts.length).toBeGreaterThan(0);
  const found: string[] = [];
  for (const name of scripts) {
    const text = readFileSync(join(dir, name), "utf8");
    for (const m of text.matchAll(/.{0,40}(clip\.exe|macOS|\bWSL\b|\bbrew\b).{0,40}/g)) found.push(`${name}: ${m[0]}`);
  }
  expect(found).toEqual([]);
});
