// A panel tab on its own in jsdom: the fake bridge, a manual clock, the toasts, and helpers to press,
// type and scroll the way a user does.
import { render, type VNode } from "preact";
import { act } from "preact/test-utils";

import { currentToasts, resetToasts } from "../../src/frame/toasts";
import { setLanguage } from "../../src/i18n";
import { resetToolConfigCache } from "../../src/pet/badges";
import { FakeBridge, settle } from "../fakes/fake_bridge";
import { ManualClock } from "../fakes/manual_clock";

export class PanelRig {
  clock = new ManualClock();
  root = document.createElement("div");
  private undo: (() => void)[] = [];

  constructor(public fake: FakeBridge = new FakeBridge()) {
    this.undo.push(this.fake.install(), this.clock.install());
    resetToolConfigCache();
    resetToasts();
    localStorage.clear();
    document.body.appendChild(this.root);
  }

  async mount(view: VNode): Promise<void> {
    act(() => render(view, this.root));
    await this.flush();
  }

  async unmount(): Promise<void> {
    act(() => render(null, this.root));
    await this.flush();
  }

  async flush(): Promise<void> {
    await act(async () => {
      await settle(40);
    });
  }

  async advance(ms: number): Promise<void> {
    act(() => this.clock.advance(ms));
    await this.flush();
  }

  async fire(name: string, payload: unknown = null): Promise<void> {
    act(() => this.fake.fire(name, payload));
    await this.flush();
  }

  $(selector: string): HTMLElement | null {
    return this.root.querySelector(selector);
  }
  $$(selector: string): HTMLElement[] {
    return [...this.root.querySelectorAll<HTMLElement>(selector)];
  }
  text(selector: string): string | null {
    return this.$(selector)?.textContent ?? null;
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
    this.root.remove();
    resetToasts();
    for (const undo of this.undo.reverse()) undo();
    setLanguage("en");
    localStorage.clear();
  }
}
