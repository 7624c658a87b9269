// Every timer and every "now" of the views goes through here, so a test can swap in a clock
// it drives by hand (tests/fakes/manual_clock.ts) and no test waits for a real timer.

export type TimerId = number;

export interface Clock {
  now(): number; // milliseconds since the epoch
  after(ms: number, fn: () => void): TimerId; // once, `ms` from now
  every(ms: number, fn: () => void): TimerId; // repeatedly, every `ms`
  cancel(id: TimerId | undefined | null): void; // safe on a fired or unknown id
}

const systemClock: Clock = {
  now: () => Date.now(),
  after: (ms, fn) => window.setTimeout(fn, ms),
  every: (ms, fn) => window.setInterval(fn, ms),
  cancel: (id) => {
    if (id == null) return;
    window.clearTimeout(id);
    window.clearInterval(id);
  },
};

let current: Clock = systemClock;

export const now = (): number => current.now();
export const after = (ms: number, fn: () => void): TimerId => current.after(ms, fn);
export const every = (ms: number, fn: () => void): TimerId => current.every(ms, fn);
export const cancel = (id: TimerId | undefined | null): void => current.cancel(id);

// For tests: replaces the clock; returns the function that puts the previous one back.
export function installClock(clock: Clock): () => void {
  const previous = current;
  current = clock;
  return () => {
    current = previous;
  };
}
