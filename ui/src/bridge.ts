// The page's one door to the desktop program. Nothing else in ui/src touches
// `window.webkit` or `window.__nimbet_emit`, so tests swap the host for a fake.
//
// To the host: `window.webkit.messageHandlers.nimbet.postMessage({cmd, args})`, a promise of
// the reply (a JSON value) that is rejected with the error text. Named commands take one
// object of camelCase arguments. Window operations use the same handler under "host." names:
//
//   host.emit          {event, payload}                 event to every window, this one too
//   host.theme         {}                               "light" | "dark"
//   host.set_theme     {theme: "light"|"dark"|"system"} null
//   host.start_dragging {}                              null, once the left button is up
//   host.outer_position {}                              {x, y} in physical pixels
//   host.inner_size    {}                               {width, height} in physical pixels
//   host.scale_factor  {}                               number
//   host.app_version   {}                               text
//   host.file_url      {path}                           a URL of the local-file scheme
//   host.copy_text     {text}                           null
//
// Calls whose answer the page does not need go by `window.webkit.messageHandlers.nimbetNotice`
// (notify): no reply comes back, so one sent several times a second costs the host little.
//
// From the host: `window.__nimbet_emit(name, payload)`, payload a JSON text. Besides the
// program's events, the host tells this window only of "window:moved" ({x, y}),
// "window:resized" ({width, height}), "window:focus" (true | false), "window:theme"
// ("light" | "dark") and, a transparent window, "window:shaped" (true while no compositor runs).

export type Listener = (payload: unknown) => void;

interface HostHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

interface NoticeHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { nimbet?: HostHandler; nimbetNotice?: NoticeHandler } };
    __nimbet_emit?: (name: string, payload: string) => void;
  }
}

const listeners = new Map<string, Set<Listener>>();

// The text of an error value however the host or a library shaped it.
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && "message" in e && typeof (e as { message: unknown }).message === "string")
    return (e as { message: string }).message;
  return String(e);
}

function dispatch(name: string, payloadText: string): void {
  const set = listeners.get(name);
  if (!set || set.size === 0) return;
  let payload: unknown = null;
  if (typeof payloadText === "string") {
    try {
      payload = JSON.parse(payloadText);
    } catch {
      payload = null;
    }
  } else {
    payload = payloadText ?? null;
  }
  // A copy: a listener may remove itself (or others) while the event is handed out.
  for (const fn of [...set]) {
    try {
      fn(payload);
    } catch (e) {
      console.error(`listener of ${name} failed`, e);
    }
  }
}

// Installed at module load so events that arrive before a view listens are dropped quietly.
window.__nimbet_emit = dispatch;

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.nimbet;
  if (!handler) return Promise.reject("the desktop program is not reachable from this page");
  let reply: Promise<unknown>;
  try {
    reply = Promise.resolve(handler.postMessage({ cmd, args }));
  } catch (e) {
    return Promise.reject(errorText(e));
  }
  return reply.then(
    (value) => (value === undefined ? null : value) as T,
    (e) => Promise.reject(errorText(e)),
  );
}

// A call whose answer the page does not need: the host takes it without replying, and logs a
// failure. A host without that door gets an ordinary call whose answer is dropped.
export function notify(cmd: string, args: Record<string, unknown> = {}): void {
  const handler = window.webkit?.messageHandlers?.nimbetNotice;
  if (!handler) {
    invoke(cmd, args).catch(() => {});
    return;
  }
  try {
    handler.postMessage({ cmd, args });
  } catch {
    // the page is going away
  }
}

// Returns the function that removes the listener.
export function listen(name: string, fn: Listener): () => void {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  const entry: Listener = (p) => fn(p);
  set.add(entry);
  return () => {
    listeners.get(name)?.delete(entry);
  };
}

// Page events that every window receives, the sender's too: `pet:changed`,
// `settings:bubble-level`, `settings:show-source-badge`.
export function emit(name: string, payload: unknown): Promise<void> {
  return invoke<void>("host.emit", { event: name, payload: payload ?? null });
}

export type ThemeMode = "light" | "dark" | "system";

export const theme = (): Promise<string> => invoke<string>("host.theme");
export const setTheme = (mode: ThemeMode): Promise<void> => invoke<void>("host.set_theme", { theme: mode });
export const startDragging = (): Promise<void> => invoke<void>("host.start_dragging");
export const outerPosition = (): Promise<{ x: number; y: number }> => invoke("host.outer_position");
export const innerSize = (): Promise<{ width: number; height: number }> => invoke("host.inner_size");
export const scaleFactor = (): Promise<number> => invoke<number>("host.scale_factor");
export const appVersion = (): Promise<string> => invoke<string>("host.app_version");
export const fileUrl = (path: string): Promise<string> => invoke<string>("host.file_url", { path });
export const copyText = (text: string): Promise<void> => invoke<void>("host.copy_text", { text });
