import { afterEach, beforeEach, describe, expect, it } from "vitest";

import {
  badgeFor,
  baseBadge,
  ensureToolConfigs,
  onToolConfigsChange,
  reloadToolConfigs,
  resetToolConfigCache,
  startToolConfigCache,
  toolConfigs,
  type ToolConfigs,
} from "../../src/pet/badges";
import { FakeBridge, settle } from "../fakes/fake_bridge";
import fixtures from "../fixtures/commands.json";

const defaults = fixtures.get_tool_configs as ToolConfigs;

describe("tool badge", () => {
  it.each<[string, string, string, string, string]>([
    ["claude-code", "Cld", "Claude Code", "rgba(191,90,242,0.22)", "#d99cff"],
    ["CodeBuddy", "CB", "CodeBuddy", "rgba(0,180,216,0.22)", "#67d8ef"],
    ["pi", "PI", "Pi Agent", "rgba(22,163,74,0.22)", "#86efac"],
    ["my pi agent", "PI", "Pi Agent", "rgba(22,163,74,0.22)", "#86efac"],
    ["kiro", "Kir", "kiro", "rgba(255,255,255,0.12)", "rgba(255,255,255,0.85)"],
    ["pipeline", "Pip", "pipeline", "rgba(255,255,255,0.12)", "rgba(255,255,255,0.85)"],
    ["éCOLE", "Éco", "éCOLE", "rgba(255,255,255,0.12)", "rgba(255,255,255,0.85)"],
    ["", "AI", "AI", "rgba(255,255,255,0.12)", "rgba(255,255,255,0.85)"],
  ])("%j by the table", (source, abbr, label, background, color) => {
    expect(baseBadge(source)).toEqual({ abbr, label, background, color });
    expect(badgeFor(source, { tools: {} })).toEqual({ abbr, label, background, color });
  });

  it("takes the tool's display settings", () => {
    const configs: ToolConfigs = {
      tools: { claude: { display: { color: "#112233", abbreviation: "" } }, kiro: { display: { color: "#zz2233", abbreviation: "K!" } } },
    };
    expect(badgeFor("claude-code", configs)).toMatchObject({ abbr: "Cld", color: "#112233", background: "rgba(17,34,51,0.22)" });
    expect(badgeFor("Kiro CLI", configs)).toMatchObject({ abbr: "K!", label: "Kiro CLI", color: "#zz2233", background: "rgba(255,255,255,0.22)" });
  });

  it("with the program's defaults, every known source shows its configured badge", () => {
    expect(badgeFor("kiro", defaults)).toMatchObject({ abbr: "KR", color: "#ff6b35", background: "rgba(255,107,53,0.22)", label: "kiro" });
    expect(badgeFor("claude-code", defaults)).toMatchObject({ abbr: "CC", label: "Claude Code" });
    // A source that holds a tool id takes that tool's settings; only the others keep the table's.
    expect(badgeFor("pipeline", defaults)).toMatchObject({ abbr: "PI", label: "pipeline", color: "#16a34a" });
    expect(badgeFor("aider", defaults)).toMatchObject({ abbr: "Aid", color: "rgba(255,255,255,0.85)" });
  });
});

describe("tool configuration cache", () => {
  let fake: FakeBridge;
  let uninstall: () => void;
  beforeEach(() => {
    resetToolConfigCache();
    fake = new FakeBridge({ get_tool_configs: { tools: { claude: { display: { color: "#112233" } } } } });
    uninstall = fake.install();
  });
  afterEach(() => uninstall());

  it("loads on first use, once, and on every tool-config:changed", async () => {
    const stop = startToolConfigCache();
    const seen: ToolConfigs[] = [];
    onToolConfigsChange((c) => seen.push(c));
    ensureToolConfigs();
    ensureToolConfigs();
    await settle();
    expect(fake.count("get_tool_configs")).toBe(1);
    expect(toolConfigs().tools.claude).toBeDefined();
    ensureToolConfigs();
    fake.value("get_tool_configs", defaults);
    fake.fire("tool-config:changed", null);
    await settle();
    expect(fake.count("get_tool_configs")).toBe(2);
    expect(Object.keys(toolConfigs().tools)).toHaveLength(17);
    expect(seen).toHaveLength(2);
    stop();
  });

  it("keeps what it has when a load fails, and drops a reply older than the one applied", async () => {
    await reloadToolConfigs();
    fake.error("get_tool_configs", "boom");
    await reloadToolConfigs();
    expect(toolConfigs().tools.claude?.display?.color).toBe("#112233");

    fake.later("get_tool_configs");
    const first = reloadToolConfigs();
    const second = reloadToolConfigs();
    const [a, b] = fake.deferred("get_tool_configs");
    b.resolve({ tools: { codex: {} } });
    await second;
    a.resolve({ tools: { cursor: {} } });
    await first;
    expect(Object.keys(toolConfigs().tools)).toEqual(["codex"]);
  });
});
