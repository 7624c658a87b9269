// A scripted desktop program for unit tests. It sits where the host's message handler sits
// (window.webkit.messageHandlers.nimbet), so the real bridge.ts runs in every test: it
// records every call, answers from a per-test table and fires events through
// window.__nimbet_emit as the host does (the payload as JSON text).
import fixtures from "../fixtures/commands.json";

export type Answer =
  | { kind: "value"; value: unknown }
  | { kind: "error"; text: string }
  | { kind: "later" }
  | { kind: "fn"; fn: (args: Record<string, unknown>) => unknown };

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export interface Deferred {
  call: Call;
  resolve(value: unknown): void;
  reject(text: string): void;
}

// The pet view's answers: the landed commands as the program answers them (fixtures), the
// pet library's and window ops as a test sets them up.
export function petAnswers(): Record<string, unknown> {
  return {
    get_pet_settings: {
      bubble_level: "compact",
      show_source_badge: true,
      single_window_focus: true,
      desktop_pet_hidden: false,
    },
    zededu_get_active: "momo",
    zededu_spritesheet_url: "/tmp/nimbet-test/pets/momo/spritesheet.webp",
    current_runtime_status: fixtures.current_runtime_status,
    approval_snapshot: { total: 0, items: [] },
    get_tool_configs: { tools: {} },
    list_active_terminals: [],
    get_global_mouse_position: { x: 0, y: 0 },
    "host.outer_position": { x: 0, y: 0 },
    "host.scale_factor": 1,
    "host.theme": "light",
    "host.file_url": "nimbet-file://localhost/tmp/nimbet-test/pets/momo/spritesheet.webp",
  };
}

export class FakeBridge {
  calls: Call[] = [];
  private table = new Map<string, Answer>();
  private waiting: Deferred[] = [];

  constructor(values: Record<string, unknown> = {}) {
    for (const [cmd, v] of Object.entries(values)) this.value(cmd, v);
  }

  value(cmd: string, value: unknown): this {
    this.table.set(cmd, { kind: "value", value });
    return this;
  }
  error(cmd: string, text: string): this {
    this.table.set(cmd, { kind: "error", text });
    return this;
  }
  // Calls of `cmd` wait until the test settles them (see `deferred`).
  later(cmd: string): this {
    this.table.set(cmd, { kind: "later" });
    return this;
  }
  answerWith(cmd: string, fn: (args: Record<string, unknown>) => unknown): this {
    this.table.set(cmd, { kind: "fn", fn });
    return this;
  }

  // The calls of `cmd` still waiting for the test, oldest first.
  deferred(cmd: string): Deferred[] {
    return this.waiting.filter((d) => d.call.cmd === cmd);
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  count(cmd: string): number {
    return this.callsOf(cmd).length;
  }

  // The names called, in order, leaving out the given noisy ones.
  names(...except: string[]): string[] {
    return this.calls.map((c) => c.cmd).filter((n) => !except.includes(n));
  }

  logLines(): string[] {
    return this.callsOf("debug_frontend_log").map((a) => String(a.msg));
  }

  clearCalls(): void {
    this.calls = [];
  }

  // An event from the host, to this window.
  fire(name: string, payload: unknown = null): void {
    window.__nimbet_emit?.(name, JSON.stringify(payload));
  }

  private post(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown> {
    const call: Call = { cmd: message.cmd, args: message.args };
    this.calls.push(call);
    if (call.cmd === "host.emit") {
      // Page events reach every window, the sender's too.
      const { event, payload } = call.args as { event: string; payload: unknown };
      queueMicrotask(() => this.fire(event, payload));
      return Promise.resolve(null);
    }
    const answer = this.table.get(call.cmd);
    if (!answer) return Promise.resolve(null);
    switch (answer.kind) {
      case "value":
        return Promise.resolve(structuredClone(answer.value));
      case "error":
        return Promise.reject(new Error(answer.text));
      case "fn":
        try {
          return Promise.resolve(answer.fn(call.args));
        } catch (e) {
          return Promise.reject(e);
        }
      case "later":
        return new Promise((resolve, reject) => {
          this.waiting.push({
            call,
            resolve: (v) => {
              this.waiting = this.waiting.filter((d) => d.call !== call);
              resolve(v);
            },
            reject: (text) => {
              this.waiting = this.waiting.filter((d) => d.call !== call);
              reject(new Error(text));
            },
          });
        });
    }
  }

  install(): () => void {
    const previous = window.webkit;
    window.webkit = {
      messageHandlers: {
        nimbet: { postMessage: (m) => this.post(m) },
        // A notice is a call like any other here, its answer never read.
        nimbetNotice: {
          postMessage: (m) => {
            this.post(m).catch(() => {});
          },
        },
      },
    };
    return () => {
      window.webkit = previous;
    };
  }
}

// Lets pending promise callbacks run (replies of the fake, chains in the views).
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
