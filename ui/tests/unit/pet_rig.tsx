// The pet view in jsdom: the fake bridge, a manual clock and a stand-in layout (jsdom has
// none), with the pet drawn centred in the 360 px page.
import { render } from "preact";
import { act } from "preact/test-utils";
import { vi } from "vitest";

import { resetToolConfigCache } from "../../src/pet/badges";
import { PetView } from "../../src/pet/PetView";
import { FakeBridge, petAnswers } from "../fakes/fake_bridge";
import { ManualClock } from "../fakes/manual_clock";
import { JsdomRig } from "./jsdom_rig";

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

const LAYOUT: [selector: string, box: Box][] = [
  [".pet", { left: 132, top: 168, width: 96, height: 104 }],
  [".sprite", { left: 132, top: 168, width: 96, height: 104 }],
  [".bubble-wrap", { left: 70, top: 100, width: 220, height: 62 }],
  [".bubble", { left: 70, top: 100, width: 220, height: 56 }],
  [".menu-backdrop", { left: 0, top: 0, width: 360, height: 280 }],
  [".pet-menu", { left: 238, top: 150, width: 204, height: 122 }],
];

export class PetRig extends JsdomRig {
  // Lines of text the bubble's text needs; more than 4 are cut.
  textLines = 1;
  // Boxes that replace the stand-in layout's, as a page's layout settles.
  boxes: [selector: string, box: Box][] = [];

  constructor() {
    super(new FakeBridge(petAnswers()), new ManualClock(), 30);
    resetToolConfigCache();
    const rig = this;
    const rect = vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      const hit = [...rig.boxes, ...LAYOUT].find(([sel]) => this.matches(sel));
      const b = hit ? hit[1] : { left: 0, top: 0, width: 0, height: 0 };
      return { ...b, x: b.left, y: b.top, right: b.left + b.width, bottom: b.top + b.height, toJSON: () => b } as DOMRect;
    });
    const size = (prop: "scrollHeight" | "clientHeight", lines: () => number) => {
      const before = Object.getOwnPropertyDescriptor(HTMLElement.prototype, prop);
      Object.defineProperty(HTMLElement.prototype, prop, {
        configurable: true,
        get(this: HTMLElement) {
          return this.classList.contains("bubble-text") ? lines() * 16 : 0;
        },
      });
      return () => {
        if (before) Object.defineProperty(HTMLElement.prototype, prop, before);
      };
    };
    this.undo.push(
      () => rect.mockRestore(),
      size("scrollHeight", () => rig.textLines),
      size("clientHeight", () => Math.min(4, rig.textLines)),
    );
    Object.defineProperty(window, "innerWidth", { configurable: true, value: 360 });
  }

  async mount(): Promise<void> {
    act(() => render(<PetView />, this.root));
    await this.flush();
  }

  async advance(ms: number): Promise<void> {
    act(() => this.clock.advance(ms));
    await this.flush();
  }


  async mouse(type: string, target: Element | Window, screenX: number, screenY: number, button = 0): Promise<void> {
    act(() => void target.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, screenX, screenY, button })));
    await this.flush();
  }

  // A press and release on the pet, `heldMs` apart.
  async clickPet(heldMs = 50, at = { x: 500, y: 400 }): Promise<void> {
    const pet = this.$(".pet")!;
    await this.mouse("mousedown", pet, at.x, at.y);
    await this.advance(heldMs);
    await this.mouse("mouseup", pet, at.x, at.y);
  }

  async click(selector: string): Promise<void> {
    act(() => this.$(selector)!.click());
    await this.flush();
  }

  async hover(selector: string, type: "mouseenter" | "mouseleave"): Promise<void> {
    act(() => void this.$(selector)!.dispatchEvent(new MouseEvent(type)));
    await this.flush();
  }

  dispose(): void {
    act(() => render(null, this.root));
    this.restore();
  }
}
