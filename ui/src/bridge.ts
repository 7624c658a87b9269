// The one module that talks to the desktop program.
//   invoke(cmd, args): a named command (or a "host." window operation); resolves with the
//     reply, rejects with the error text.
//   listen(name, fn): events pushed by the program; returns the function that removes it.

type Listener = (payload: unknown) => void;

interface HostWindow {
  webkit?: { messageHandlers?: { nimbet?: { postMessage(message: unknown): Promise<unknown> } } };
  __nimbet_emit?: (name: string, payload: unknown) => void;
}

const host = window as unknown as HostWindow;
const listeners = new Map<string, Set<Listener>>();

// The program calls this with the event's name and its payload (already a JS value).
host.__nimbet_emit = (name: string, payload: unknown) => {
  const set = listeners.get(name);
  if (!set) return;
  for (const fn of [...set]) fn(payload);
};

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = host.webkit?.messageHandlers?.nimbet;
  if (!handler) throw "the desktop program is not reachable";
  try {
    return (await handler.postMessage({ cmd, args })) as T;
  } catch (e) {
    throw e instanceof Error ? e.message : String(e);
  }
}

export function listen(name: string, fn: Listener): () => void {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(fn);
  return () => {
    set!.delete(fn);
  };
}
