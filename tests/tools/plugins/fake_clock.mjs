// A clock the test drives: setTimeout, clearTimeout and Date.now of the global object are
// replaced before a plugin module loads, so its debounce and expiry run without waiting.
// The real setTimeout stays available as `realSetTimeout` for the test's own polling.
export const realSetTimeout = globalThis.setTimeout;
export const realClearTimeout = globalThis.clearTimeout;

export function installFakeClock(start = Date.UTC(2026, 0, 2, 3, 4, 5, 678)) {
  let now = start;
  let nextId = 1;
  const timers = new Map();

  class FakeTimer {
    constructor(fn, ms, args) {
      this.id = nextId++;
      this.fn = fn;
      this.ms = Math.max(0, Number(ms) || 0);
      this.args = args;
      this.due = now + this.ms;
      this.referenced = true;
    }
    unref() {
      this.referenced = false;
      return this;
    }
    ref() {
      this.referenced = true;
      return this;
    }
    hasRef() {
      return this.referenced;
    }
    refresh() {
      this.due = now + this.ms;
      timers.set(this.id, this);
      return this;
    }
    [Symbol.toPrimitive]() {
      return this.id;
    }
  }

  globalThis.setTimeout = (fn, ms, ...args) => {
    const t = new FakeTimer(fn, ms, args);
    timers.set(t.id, t);
    return t;
  };
  globalThis.clearTimeout = (t) => {
    if (t === undefined || t === null) return;
    timers.delete(typeof t === "object" ? t.id : Number(t));
  };
  Date.now = () => now;

  return {
    now: () => now,
    pending: () => timers.size,
    // Moves the clock on, firing each timer that falls due, in order.
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let next;
        for (const t of timers.values()) if (t.due <= end && (!next || t.due < next.due)) next = t;
        if (!next) break;
        now = Math.max(now, next.due);
        timers.delete(next.id);
        next.fn(...next.args);
      }
      now = end;
    },
  };
}
