// A view's state as one plain object: a model changes it with `set`, the component redraws
// through `useStore`. Keeps async flows of the panel tabs out of hook closures, so a reply
// always works on the state as it is now, not as it was when the call started.
import { useEffect, useMemo, useState } from "preact/hooks";

export class Store<S extends object> {
  private watchers = new Set<(state: S) => void>();

  constructor(private current: S) {}

  get state(): S {
    return this.current;
  }

  set(patch: Partial<S>): void {
    this.current = { ...this.current, ...patch };
    for (const fn of [...this.watchers]) fn(this.current);
  }

  subscribe(fn: (state: S) => void): () => void {
    this.watchers.add(fn);
    return () => this.watchers.delete(fn);
  }
}

export function useStore<S extends object>(store: Store<S>): S {
  const [state, setState] = useState(store.state);
  useEffect(() => {
    setState(store.state);
    return store.subscribe(setState);
  }, [store]);
  return state;
}

// A view's model: made once per mount, started when the view is drawn, stopped when it goes.
export function useModel<M extends { start(): void; stop(): void }>(make: () => M): M {
  const model = useMemo(make, []);
  useEffect(() => {
    model.start();
    return () => model.stop();
  }, [model]);
  return model;
}
