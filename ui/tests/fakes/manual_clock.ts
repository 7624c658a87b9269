// A clock the test moves by hand: timers fire in time order as `advance` passes them.
import { installClock, type Clock, type TimerId } from "../../src/clock";

interface Timer {
  id: TimerId;
  at: number;
  period: number | null;
  fn: () => void;
}

export class ManualClock implements Clock {
  private t: number;
  private seq = 0;
  private timers = new Map<TimerId, Timer>();

  constructor(start = 1_700_000_000_000) {
    this.t = start;
  }

  now(): number {
    return this.t;
  }
  after(ms: number, fn: () => void): TimerId {
    const id = ++this.seq;
    this.timers.set(id, { id, at: this.t + Math.max(0, ms), period: null, fn });
    return id;
  }
  every(ms: number, fn: () => void): TimerId {
    const id = ++this.seq;
    const period = Math.max(1, ms);
    this.timers.set(id, { id, at: this.t + period, period, fn });
    return id;
  }
  cancel(id: TimerId | undefined | null): void {
    if (id != null) this.timers.delete(id);
  }

  pending(): number {
    return this.timers.size;
  }

  // Moves time forward by `ms`, firing every timer that falls due, earliest first.
  advance(ms: number): void {
    const end = this.t + ms;
    for (;;) {
      let next: Timer | undefined;
      for (const timer of this.timers.values()) {
        if (timer.at <= end && (!next || timer.at < next.at || (timer.at === next.at && timer.id < next.id)))
          next = timer;
      }
      if (!next) break;
      this.t = next.at;
      if (next.period == null) this.timers.delete(next.id);
      else next.at += next.period;
      next.fn();
    }
    this.t = end;
  }

  // Installs this clock for the views; returns the function that restores the previous one.
  install(): () => void {
    return installClock(this);
  }
}
