// The logs tab: the activity log newest first, read page by page as the list is scrolled,
// with live entries on top, a filter, a search and a copy button per row.
//
// Props: none. Mount it while the tab is selected; each mount reads the history afresh and
// unmounting stops its listener.
import "./logs.css";

import * as bridge from "../../bridge";
import { Store, useModel, useStore } from "../../frame/store";
import { t, useLanguage, type TextKey } from "../../i18n";
import {
  appendPage,
  asEntries,
  asEntry,
  copyLine,
  FILTERS,
  levelColor,
  localTime,
  NEAR_BOTTOM_PX,
  PAGE_SIZE,
  prependEntry,
  rowShown,
  sourceColor,
  type LogEntry,
  type LogFilter,
} from "./log_rows";

// Fixed texts, the same in both languages.
const LOADING = "Loading...";
const COPY = "Copy";

export interface LogsState {
  rows: LogEntry[];
  offset: number; // entries of the history the rows cover
  more: boolean;
  loading: boolean;
  filter: LogFilter;
  search: string;
}

export class LogsModel {
  readonly store = new Store<LogsState>({ rows: [], offset: 0, more: true, loading: false, filter: "all", search: "" });
  private alive = false;
  private stopListening: (() => void) | null = null;

  start(): void {
    this.alive = true;
    this.stopListening = bridge.listen("log:entry", (payload) => {
      const entry = asEntry(payload);
      if (!entry) return;
      const s = this.store.state;
      this.store.set({ rows: prependEntry(s.rows, entry), offset: s.offset + 1 });
    });
    void this.readPage();
  }

  stop(): void {
    this.alive = false;
    this.stopListening?.();
    this.stopListening = null;
  }

  // The next page at the read offset; the first page when the rows are empty.
  async readPage(): Promise<void> {
    const s = this.store.state;
    if (!this.alive || s.loading || !s.more) return;
    const offset = s.offset;
    this.store.set({ loading: true });
    try {
      const page = asEntries(await bridge.invoke("log_read_history", { offset, count: PAGE_SIZE }));
      if (!this.alive) return;
      const now = this.store.state;
      this.store.set({
        rows: appendPage(now.rows, page),
        offset: now.offset + page.length,
        more: page.length >= PAGE_SIZE,
        loading: false,
      });
    } catch {
      if (this.alive) this.store.set({ more: false, loading: false });
    }
  }

  scrolled(el: { scrollTop: number; clientHeight: number; scrollHeight: number }): void {
    if (el.scrollHeight - el.scrollTop - el.clientHeight <= NEAR_BOTTOM_PX) void this.readPage();
  }

  // Empties the view only; the log file stays as it is.
  clear(): void {
    this.store.set({ rows: [], offset: 0, more: true });
  }

  setFilter(filter: LogFilter): void {
    this.store.set({ filter });
  }

  setSearch(search: string): void {
    this.store.set({ search });
  }

  copy(row: LogEntry): void {
    bridge.copyText(copyLine(row)).catch(() => undefined);
  }
}

function DocumentIcon() {
  return (
    <svg viewBox="0 0 24 24" width="36" height="36" aria-hidden="true">
      <path d="M6 2.5h8l4.5 4.5v14.5H6z" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linejoin="round" />
      <path d="M14 2.5V7h4.5M9 12h6M9 15.5h6M9 19h4" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" />
    </svg>
  );
}

function CopyIcon() {
  return (
    <svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true">
      <rect x="5" y="5" width="8.5" height="8.5" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.4" />
      <path d="M3 10.5V3.8C3 3.4 3.4 3 3.8 3h6.7" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" />
    </svg>
  );
}

// Rows have no id of their own; each entry object gets one the first time it is drawn, so a
// live entry on top does not redraw (and unselect) every row below it.
const rowKeys = new WeakMap<LogEntry, number>();
let nextKey = 1;
function keyOf(row: LogEntry): number {
  let key = rowKeys.get(row);
  if (key === undefined) {
    key = nextKey++;
    rowKeys.set(row, key);
  }
  return key;
}

function Row({ model, row }: { model: LogsModel; row: LogEntry }) {
  return (
    <div class="log-row">
      <span class="log-time">{localTime(row.timestamp)}</span>
      <span class="log-source" style={{ color: sourceColor(row.source) }}>
        {row.source}
      </span>
      <span class="log-level" style={{ color: levelColor(row.level) }}>
        {row.level}
      </span>
      <span class="log-message">{row.message}</span>
      <button type="button" class="log-copy" title={COPY} aria-label={COPY} onClick={() => model.copy(row)}>
        <CopyIcon />
      </button>
    </div>
  );
}

export function LogsView() {
  useLanguage();
  const model = useModel(() => new LogsModel());
  const s = useStore(model.store);

  const shown = s.rows.filter((row) => rowShown(row, s.filter, s.search));
  return (
    <div class="logs-view">
      <div class="logs-controls">
        <div class="logs-filters">
          {FILTERS.map(([filter, key]) => (
            <button
              type="button"
              key={filter}
              class={filter === s.filter ? "logs-filter chosen" : "logs-filter"}
              aria-pressed={filter === s.filter}
              onClick={() => model.setFilter(filter)}
            >
              {t(key as TextKey)}
            </button>
          ))}
          {s.rows.length > 0 ? (
            <button type="button" class="logs-clear" onClick={() => model.clear()}>
              {t("logs.clear")}
            </button>
          ) : null}
        </div>
        <div class="logs-search">
          <input
            type="text"
            class="logs-search-field"
            placeholder={t("logs.searchPlaceholder")}
            value={s.search}
            onInput={(e) => model.setSearch(e.currentTarget.value)}
          />
          {s.search !== "" ? (
            <button
              type="button"
              class="logs-search-clear"
              title={t("logs.clearSearch")}
              aria-label={t("logs.clearSearch")}
              onClick={() => model.setSearch("")}
            >
              ×
            </button>
          ) : null}
        </div>
      </div>
      <div class="logs-list" onScroll={(e) => model.scrolled(e.currentTarget)}>
        {shown.length === 0 ? (
          <div class="logs-empty">
            <DocumentIcon />
            <div>{t("logs.empty")}</div>
          </div>
        ) : (
          shown.map((row) => <Row key={keyOf(row)} model={model} row={row} />)
        )}
        {s.loading ? <div class="logs-loading">{LOADING}</div> : null}
      </div>
    </div>
  );
}
