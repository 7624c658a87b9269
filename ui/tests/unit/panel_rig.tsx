// The panel view in jsdom: the fake bridge with the panel's replies, a manual clock, and
// helpers to drive the page as a user does.
import { render } from "preact";
import { act } from "preact/test-utils";

import { currentToasts, resetToasts, runToastAction, type Toast } from "../../src/frame/toasts";
import { PanelView } from "../../src/panel/frame/PanelView";
import { FakeBridge } from "../fakes/fake_bridge";
import { ManualClock } from "../fakes/manual_clock";
import { JsdomRig } from "./jsdom_rig";
import { ACCOUNT_BOUND, AVATAR_PATH, PAIR_IDLE, runtimeStatus, TOOL_CONFIGS } from "../fixtures/panel";

export function panelAnswers(): Record<string, unknown> {
  return {
    account_status: ACCOUNT_BOUND,
    avatar_cached_path: AVATAR_PATH,
    "host.file_url": `nimbet-file://localhost${AVATAR_PATH}`,
    detect_tools: [],
    get_tool_configs: TOOL_CONFIGS,
    current_runtime_status: runtimeStatus("disconnected"),
    ble_status: "Disconnected",
    ble_saved_devices: [],
    pair_status: PAIR_IDLE,
  };
}

// 2026-03-01 10:00 local time.
export const START = new Date(2026, 2, 1, 10, 0, 0).getTime();

export class PanelRig extends JsdomRig {
  constructor(opts: { checkedToday?: boolean } = {}) {
    super(new FakeBridge(panelAnswers()), new ManualClock(START), 40);
    localStorage.clear();
    // Most tests are not about the update check.
    if (opts.checkedToday !== false) localStorage.setItem("nimbet:lastUpdateCheckDate", "2026-03-01");
    resetToasts();
  }

  async mount(): Promise<void> {
    act(() => render(<PanelView />, this.root));
    await this.flush();
  }

  unmount(): void {
    act(() => render(null, this.root));
  }

  async advance(ms: number, step = 100): Promise<void> {
    // In steps, so replies that a timer asked for come in before the next timer.
    for (let left = ms; left > 0; left -= step) {
      act(() => this.clock.advance(Math.min(step, left)));
      await this.flush();
    }
  }

  async tab(id: string): Promise<void> {
    await this.click(`.sidebar-tab[data-tab="${id}"]`);
  }


  async click(selector: string | HTMLElement): Promise<void> {
    const el = typeof selector === "string" ? this.$(selector) : selector;
    if (!el) throw new Error(`nothing matches ${String(selector)}`);
    act(() => el.click());
    await this.flush();
  }

  async type(selector: string, value: string): Promise<void> {
    const el = this.$(selector) as HTMLInputElement;
    act(() => {
      el.value = value;
      el.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await this.flush();
  }

  async change(selector: string, value: string): Promise<void> {
    const el = this.$(selector) as HTMLSelectElement;
    act(() => {
      el.value = value;
      el.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await this.flush();
  }

  async blur(selector: string): Promise<void> {
    act(() => void this.$(selector)!.dispatchEvent(new FocusEvent("blur")));
    await this.flush();
  }

  toasts(): readonly Toast[] {
    return currentToasts();
  }

  async runAction(toast: Toast): Promise<void> {
    act(() => runToastAction(toast.id));
    await this.flush();
  }

  dispose(): void {
    this.unmount();
    resetToasts();
    this.restore();
  }
}
