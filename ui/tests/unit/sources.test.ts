// Rules for the page's source: only bridge.ts talks to the host, and no outside text can
// become markup because nothing in ui/src writes HTML.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";

const SRC = join(__dirname, "../../src");

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : /\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

// Comments say why; the rules judge the code.
const code = (path: string) =>
  readFileSync(path, "utf8")
    .replace(/\/\*[\s\S]*?\*\//g, "")
    .replace(/(^|[^:"'`])\/\/.*$/gm, "$1");

const SINKS = [/\binnerHTML\b/, /\bouterHTML\b/, /\binsertAdjacentHTML\b/, /\bdangerouslySetInnerHTML\b/, /\bdocument\s*\.\s*write(ln)?\b/, /\bcreateContextualFragment\b/, /\bDOMParser\b/];

describe("page source", () => {
  const all = files(SRC);

  it("has files to check", () => {
    expect(all.length).toBeGreaterThan(10);
  });

  it("reaches the host only through bridge.ts", () => {
    const offenders = all
      .filter((f) => relative(SRC, f) !== "bridge.ts")
      .filter((f) => /\bwebkit\b|__nimbet_emit|messageHandlers/.test(code(f)))
      .map((f) => relative(SRC, f));
    expect(offenders).toEqual([]);
  });

  it("uses no HTML sink", () => {
    const offenders = all.flatMap((f) =>
      SINKS.filter((re) => re.test(code(f))).map((re) => `${relative(SRC, f)}: ${re.source}`),
    );
    expect(offenders).toEqual([]);
  });

  it("catches the sinks it looks for", () => {
    expect(SINKS.some((re) => re.test("el.innerHTML = text"))).toBe(true);
    expect(SINKS.some((re) => re.test("<div dangerouslySetInnerHTML={{ __html: x }} />"))).toBe(true);
    expect(SINKS.some((re) => re.test("document.write(x)"))).toBe(true);
  });
});
