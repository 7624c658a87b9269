// What every view rig in jsdom shares: the fake bridge and the manual clock installed, a root
// element in the page, and helpers to let replies land, fire events and query the drawing.
import { act } from "preact/test-utils";

import { setLanguage } from "../../src/i18n";
import { FakeBridge, settle } from "../fakes/fake_bridge";
import { ManualClock } from "../fakes/manual_clock";

export class JsdomRig {
  root = document.createElement("div");
  protected undo: (() => void)[] = [];

  // `settleRounds`: how many turns of the event loop one flush gives the fake's replies and
  // the view's promise chains.
  constructor(
    public fake: FakeBridge,
    public clock: ManualClock,
    private settleRounds: number,
  ) {
    this.undo.push(this.fake.install(), this.clock.install());
    document.body.appendChild(this.root);
  }

  // Lets the fake's replies and the view's chains run, then draws.
  async flush(): Promise<void> {
    await act(async () => {
      await settle(this.settleRounds);
    });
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

  // Takes the root out of the page and undoes every install, newest first.
  protected restore(): void {
    this.root.remove();
    for (const undo of this.undo.reverse()) undo();
    setLanguage("en");
  }
}
