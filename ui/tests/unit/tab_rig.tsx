// A panel tab on its own in jsdom: the fake bridge, a manual clock, the toasts, and helpers to press,
// type and scroll the way a user does.
import { render, type VNode } from "preact";
import { act } from "preact/test-utils";

import { currentToasts, resetToasts } from "../../src/frame/toasts";
import { resetToolConfigCache } from "../../src/pet/badges";
import { FakeBridge } from "../fakes/fake_bridge";
import { ManualClock } from "../fakes/manual_clock";
import { JsdomRig } from "./jsdom_rig";

export class PanelRig extends JsdomRig {
  constructor(fake: FakeBridge = new FakeBridge()) {
    super(fake, new ManualClock(), 40);
    resetToolConfigCache();
    resetToasts();
    localStorage.clear();
  }

  async mount(view: VNode): Promise<void> {
    act(() => render(view, this.root));
    await this.flush();
  }

  async unmount(): Promise<void> {
    act(() => render(null, this.root));
    await this.flush();
  }

  async advance(ms: number): Promise<void> {
    act(() => this.clock.advance(ms));
    await this.flush();
  }

  texts(selector: string): string[] {
    return this.$$(selector).map((e) => e.textContent ?? "");
  }
  disabled(selector: string): boolean {
    return (this.$(selector) as HTMLButtonElement | null)?.disabled ?? false;
  }

  async click(target: string | Element): Promise<void> {
    const el = typeof target === "string" ? this.$(target) : target;
    if (!el) throw new Error(`nothing matches ${String(target)}`);
    act(() => (el as HTMLElement).click());
    await this.flush();
  }

  async type(selector: string, value: string): Promise<void> {
    const el = this.$(selector) as HTMLInputElement | null;
    if (!el) throw new Error(`nothing matches ${selector}`);
    act(() => {
      el.value = value;
      el.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await this.flush();
  }

  async choose(selector: string, value: string): Promise<void> {
    const el = this.$(selector) as HTMLSelectElement;
    act(() => {
      el.value = value;
      el.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await this.flush();
  }

  async key(target: string | Element, key: string): Promise<void> {
    const el = typeof target === "string" ? this.$(target)! : target;
    act(() => void el.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true })));
    await this.flush();
  }

  toasts() {
    return currentToasts().map(({ title, description, tone, duration, action }) => ({
      title,
      description,
      tone,
      duration,
      action: action?.label,
    }));
  }

  // The page events this window sent, in order.
  emitted(): [string, unknown][] {
    return this.fake.callsOf("host.emit").map((a) => [a.event as string, a.payload]);
  }

  async dispose(): Promise<void> {
    await this.unmount();
    resetToasts();
    this.restore();
    localStorage.clear();
  }
}
