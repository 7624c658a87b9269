import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { appendPage, localTime, parseTimestamp, rowShown, type LogEntry, type LogFilter } from "../../src/panel/logs/log_rows";
import { LogsModel, LogsView } from "../../src/panel/logs/LogsView";
import { PanelRig } from "./tab_rig";

process.env.TZ = "Asia/Shanghai";

// app.log as the program's reader sees it, newest first: an entry per line, or a line that
// does not parse, which counts toward offset and count but is skipped.
class History {
  lines: (LogEntry | "corrupt")[] = [];
  private n = 0;

  entry(over: Partial<LogEntry> = {}): LogEntry {
    const i = this.n++;
    const fraction = ["", ".123", ".123456", ".123456789"][i % 4];
    const s = String(i % 60).padStart(2, "0");
    const m = String(Math.floor(i / 60) % 60).padStart(2, "0");
    return {
      timestamp: `2025-03-01T09:${m}:${s}${fraction}+08:00`,
      level: ["info", "warn", "error"][i % 3],
      source: ["hook", "ble", "approval", "tmux"][i % 4],
      message: `entry ${i}`,
      ...over,
    };
  }
  // Written without an event (`push_log_entry`).
  write(count: number): LogEntry[] {
    const added = Array.from({ length: count }, () => this.entry());
    this.lines = [...added.reverse(), ...this.lines];
    return added;
  }
  corrupt(): void {
    this.lines = ["corrupt", ...this.lines];
  }
  read(offset: number, count: number): LogEntry[] {
    return this.lines.slice(offset, offset + count).filter((l): l is LogEntry => l !== "corrupt");
  }
}

let rig: PanelRig;
let history: History;

beforeEach(() => {
  rig = new PanelRig();
  history = new History();
  rig.fake.answerWith("log_read_history", (a) => history.read(a.offset as number, a.count as number));
});
afterEach(() => rig.dispose());

const reads = () => rig.fake.callsOf("log_read_history").map((a) => [a.offset, a.count]);
const messages = () => rig.texts(".log-message");

async function scrollToBottom(): Promise<void> {
  const list = rig.$(".logs-list")!;
  list.dispatchEvent(new Event("scroll"));
  await rig.flush();
}

// The program sends `log:entry` just before it appends the line.
async function live(over: Partial<LogEntry> = {}): Promise<LogEntry> {
  const e = history.entry(over);
  await rig.fire("log:entry", e);
  history.lines = [e, ...history.lines];
  return e;
}

describe("logs paging", () => {
  it("reads 120 entries in pages of 50, 50 and 20, then no more", async () => {
    history.write(120);
    await rig.mount(<LogsView />);
    for (let i = 0; i < 4; i++) await scrollToBottom();
    expect(reads()).toEqual([
      [0, 50],
      [50, 50],
      [100, 50],
    ]);
    expect(messages()).toHaveLength(120);
    expect(messages()[0]).toBe("entry 119");
    expect(messages()[119]).toBe("entry 0");
  });

  it("puts live entries on top and counts them into the offset", async () => {
    history.write(30);
    await rig.mount(<LogsView />);
    await live({ message: "first new" });
    await live({ message: "second new" });
    await scrollToBottom();
    expect(reads()).toEqual([[0, 50]]);
    expect(messages()).toHaveLength(32);
    expect(messages().slice(0, 2)).toEqual(["second new", "first new"]);
  });

  // On the model alone: drawing 1000 rows nineteen times over is slow in jsdom.
  it("keeps 1000 rows: a live entry drops the oldest without reading", async () => {
    history.write(1100);
    const model = new LogsModel();
    model.start();
    await rig.flush();
    for (let i = 0; i < 19; i++) {
      await model.readPage();
      await rig.flush();
    }
    const held = () => model.store.state.rows.map((r) => r.message);
    expect(held()).toHaveLength(1000);
    expect(held().at(-1)).toBe("entry 100");
    rig.fake.clearCalls();
    await live({ message: "newest" });
    expect(reads()).toEqual([]);
    expect(held()).toHaveLength(1000);
    expect(held()[0]).toBe("newest");
    expect(held().at(-1)).toBe("entry 101");
    model.stop();
  });

  it("shows no row twice when entries written without an event shift the next page", async () => {
    history.write(60);
    await rig.mount(<LogsView />);
    history.write(3);
    await scrollToBottom();
    expect(reads()).toEqual([
      [0, 50],
      [50, 50],
    ]);
    expect(rig.fake.callsOf("log_read_history").length).toBe(2);
    const shown = messages();
    expect(shown).toHaveLength(60);
    expect(new Set(shown).size).toBe(60);
    expect(shown.at(-1)).toBe("entry 0");
  });

  it("ends paging on a page that a corrupt line shortened", async () => {
    history.write(70);
    history.corrupt();
    history.write(5);
    await rig.mount(<LogsView />);
    await scrollToBottom();
    expect(reads()).toEqual([[0, 50]]);
    expect(messages()).toHaveLength(49);
  });

  it("reads only near the bottom, one read at a time, with Loading... meanwhile", async () => {
    history.write(200);
    await rig.mount(<LogsView />);
    const list = rig.$(".logs-list")!;
    const place = (scrollTop: number) => {
      Object.defineProperty(list, "scrollHeight", { configurable: true, value: 1000 });
      Object.defineProperty(list, "clientHeight", { configurable: true, value: 400 });
      list.scrollTop = scrollTop;
    };
    place(559); // 41 px above the bottom
    await scrollToBottom();
    expect(reads()).toHaveLength(1);
    rig.fake.later("log_read_history");
    place(560);
    await scrollToBottom();
    await scrollToBottom();
    expect(reads()).toHaveLength(2);
    expect(rig.text(".logs-loading")).toBe("Loading...");
    rig.fake.deferred("log_read_history")[0].resolve(history.read(50, 50));
    await rig.flush();
    expect(rig.$(".logs-loading")).toBeNull();
    expect(messages()).toHaveLength(100);
  });

  it("stops paging after a failed read until cleared, and Clear leaves the file alone", async () => {
    history.write(120);
    await rig.mount(<LogsView />);
    rig.fake.error("log_read_history", "read app.log: permission denied");
    await scrollToBottom();
    await scrollToBottom();
    expect(reads()).toEqual([
      [0, 50],
      [50, 50],
    ]);
    expect(messages()).toHaveLength(50);

    rig.fake.answerWith("log_read_history", (a) => history.read(a.offset as number, a.count as number));
    const before = rig.fake.calls.length;
    await rig.click(".logs-clear");
    expect(rig.fake.calls.length).toBe(before);
    expect(messages()).toEqual([]);
    expect(rig.text(".logs-empty")).toContain("No log entries yet");
    expect(rig.$(".logs-clear")).toBeNull();
    await scrollToBottom();
    expect(reads().at(-1)).toEqual([0, 50]);
    expect(messages()).toHaveLength(50);
  });

  it("reads afresh each time it is shown", async () => {
    history.write(10);
    await rig.mount(<LogsView />);
    await rig.unmount();
    await rig.fire("log:entry", history.entry());
    await rig.mount(<LogsView />);
    expect(reads()).toEqual([
      [0, 50],
      [0, 50],
    ]);
    expect(messages()).toHaveLength(10);
  });
});

describe("logs rows", () => {
  const row = (over: Partial<LogEntry>): LogEntry => ({
    timestamp: "2025-03-01T09:05:07+08:00",
    level: "info",
    source: "hook",
    message: "m",
    ...over,
  });

  it.each<[string, Partial<LogEntry>, LogFilter, string, boolean]>([
    ["all shows everything", { source: "tmux", level: "warn" }, "all", "", true],
    ["a source filter", { source: "ble" }, "ble", "", true],
    ["another source", { source: "hook" }, "ble", "", false],
    ["error by level", { source: "hook", level: "error" }, "error", "", true],
    ["error by source", { source: "error", level: "info" }, "error", "", true],
    ["search trims and lower-cases", { message: "Ran Bash git status" }, "all", "  BASH ", true],
    ["search in the source", { source: "approval" }, "all", "approv", true],
    ["search in the level", { level: "warn" }, "all", "WARN", true],
    ["a year through the timestamp", {}, "all", "2025-", true],
    ["search must occur", { message: "x" }, "all", "2024-", false],
    ["filter and search together", { source: "ble", message: "scan" }, "hook", "scan", false],
  ])("%s", (_name, over, filter, search, shown) => {
    expect(rowShown(row(over), filter, search)).toBe(shown);
  });

  it.each([
    ["2025-03-01T09:05:07+08:00", "2025-03-01T01:05:07.000Z"],
    ["2025-03-01T09:05:07.123+08:00", "2025-03-01T01:05:07.123Z"],
    ["2025-03-01T09:05:07.123456+08:00", "2025-03-01T01:05:07.123Z"],
    ["2025-03-01T09:05:07.123456789+08:00", "2025-03-01T01:05:07.123Z"],
    ["2025-03-01T01:05:07Z", "2025-03-01T01:05:07.000Z"],
  ])("reads %s with its fraction and offset", (ts, iso) => {
    expect(parseTimestamp(ts)?.toISOString()).toBe(iso);
  });

  it("shows an unreadable stamp as it is", () => {
    expect(parseTimestamp("yesterday")).toBeNull();
    expect(localTime("yesterday")).toBe("yesterday");
  });

  it("joins pages by dropping only the run that repeats the oldest rows", () => {
    const e = (m: string) => row({ message: m });
    const rows = [e("5"), e("4"), e("3")];
    expect(appendPage(rows, [e("4"), e("3"), e("2")]).map((r) => r.message)).toEqual(["5", "4", "3", "2"]);
    expect(appendPage(rows, [e("3"), e("2")]).map((r) => r.message)).toEqual(["5", "4", "3", "2"]);
    expect(appendPage(rows, [e("2"), e("1")]).map((r) => r.message)).toEqual(["5", "4", "3", "2", "1"]);
    // Equal text at another time is another entry.
    expect(appendPage(rows, [row({ message: "3", timestamp: "2025-03-01T09:05:06+08:00" })])).toHaveLength(4);
  });

  it("draws a row: local time, coloured source and level, message; copies the line", async () => {
    history.lines = [
      { timestamp: "2025-03-01T09:05:07.123456789+08:00", level: "error", source: "hook", message: "<b>x</b> failed" },
      { timestamp: "2025-03-01T09:05:06+08:00", level: "warn", source: "ble", message: "slow" },
      { timestamp: "2025-03-01T09:05:05+08:00", level: "info", source: "approval", message: "asked" },
      { timestamp: "2025-03-01T09:05:04+08:00", level: "debug", source: "frontend", message: "page" },
    ];
    await rig.mount(<LogsView />);
    const rows = rig.$$(".log-row");
    expect(rows.map((r) => r.querySelector(".log-time")!.textContent)).toEqual(
      ["09:05:07", "09:05:06", "09:05:05", "09:05:04"].map((hms) => localTime(`2025-03-01T${hms}+08:00`)),
    );
    expect(rows[0].querySelector(".log-time")!.textContent).toMatch(/09:05:07/);
    const colours = rows.map((r) => [
      (r.querySelector(".log-source") as HTMLElement).style.color,
      (r.querySelector(".log-level") as HTMLElement).style.color,
    ]);
    expect(colours).toEqual([
      ["rgb(191, 90, 242)", "rgb(255, 69, 58)"],
      ["rgb(100, 210, 255)", "rgb(255, 159, 10)"],
      ["rgb(255, 159, 10)", "rgb(90, 176, 247)"],
      ["var(--color-text-muted)", "var(--color-text-muted)"],
    ]);
    expect(rows[0].querySelector(".log-message")!.textContent).toBe("<b>x</b> failed");
    expect(rows[0].querySelector("b")).toBeNull();
    expect(rows[0].querySelector(".log-copy")!.getAttribute("title")).toBe("Copy");

    await rig.click(rows[0].querySelector(".log-copy")!);
    expect(rig.fake.callsOf("host.copy_text")).toEqual([
      { text: `${localTime("2025-03-01T09:05:07+08:00")} [hook] error: <b>x</b> failed` },
    ]);
  });

  it("filters and searches what is shown, not what is kept", async () => {
    history.lines = [
      history.entry({ source: "hook", level: "info", message: "Bash git status" }),
      history.entry({ source: "error", level: "info", message: "odd source" }),
      history.entry({ source: "ble", level: "error", message: "link lost" }),
      history.entry({ source: "approval", level: "warn", message: "waiting" }),
    ];
    await rig.mount(<LogsView />);
    expect(rig.texts(".logs-filter")).toEqual(["all", "hook", "ble", "approval", "error"]);
    await rig.click(rig.$$(".logs-filter")[4]);
    expect(messages()).toEqual(["odd source", "link lost"]);
    await rig.type(".logs-search-field", " LINK ");
    expect(messages()).toEqual(["link lost"]);
    expect(rig.$(".logs-search-clear")!.getAttribute("title")).toBe("Clear search");
    await rig.type(".logs-search-field", "nothing like it");
    expect(rig.text(".logs-empty")).toContain("No log entries yet");
    await rig.click(".logs-search-clear");
    await rig.click(rig.$$(".logs-filter")[0]);
    expect(messages()).toHaveLength(4);
    expect(rig.$(".logs-filter.chosen")!.textContent).toBe("all");
  });
});
