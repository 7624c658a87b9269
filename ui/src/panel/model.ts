// The small base the panel's models share: a state object replaced on every change, the views
// that draw it, and a hook that redraws a component when it changes.
import { useEffect, useState } from "preact/hooks";

export class Model<S extends object> {
  private watchers = new Set<(state: S) => void>();

  constructor(public state: S) {}

  protected set(patch: Partial<S>): void {
    this.state = { ...this.state, ...patch };
    for (const fn of [...this.watchers]) fn(this.state);
  }

  subscribe(fn: (state: S) => void): () => void {
    this.watchers.add(fn);
    return () => this.watchers.delete(fn);
  }
}

// The model's state, redrawn on each change.
export function useModelState<S extends object>(model: Model<S>): S {
  const [state, setState] = useState(model.state);
  useEffect(() => {
    setState(model.state);
    return model.subscribe(setState);
  }, [model]);
  return state;
}
