import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { SpritePlayer, cssUrl, type SpriteProps } from "../../src/pet/SpritePlayer";
import { STATE_TABLE, stateFps } from "../../src/pet/states";
import { ManualClock } from "../fakes/manual_clock";

let clock: ManualClock;
let restore: () => void;
let root: HTMLElement;

beforeEach(() => {
  clock = new ManualClock();
  restore = clock.install();
  root = document.createElement("div");
  document.body.appendChild(root);
});
afterEach(() => {
  act(() => render(null, root));
  root.remove();
  restore();
});

const idle = STATE_TABLE.idle;
const props = (over: Partial<SpriteProps> = {}): SpriteProps => ({
  url: "nimbet-file://localhost/pets/momo/sheet.webp?pet=momo&v=1",
  row: idle.row,
  frames: idle.frames,
  fps: stateFps("idle"),
  scale: 0.5,
  ...over,
});
const box = () => root.querySelector(".sprite") as HTMLElement;
const draw = (p: SpriteProps) => act(() => render(<SpritePlayer {...p} />, root));
const advance = (ms: number) => act(() => clock.advance(ms));

describe("sprite player", () => {
  it("draws a 96 × 104 box over a 768 px sheet, unsmoothed, ignoring the mouse", () => {
    draw(props());
    const s = box().style;
    expect([s.width, s.height, s.backgroundSize]).toEqual(["96px", "104px", "768px auto"]);
    expect(s.imageRendering).toBe("pixelated");
    expect(s.pointerEvents).toBe("none");
    expect(s.backgroundImage).toContain("pet=momo");
  });

  it("advances every cycle / frames ms and wraps after the last frame", () => {
    draw(props({ row: 2, frames: 8, fps: stateFps("working") }));
    const step = 1060 / 8;
    expect(box().style.backgroundPosition).toBe("0px -208px");
    advance(step - 1);
    expect(box().dataset.frame).toBe("0");
    advance(1);
    expect(box().style.backgroundPosition).toBe("-96px -208px");
    advance(step * 6);
    expect(box().dataset.frame).toBe("7");
    expect(box().style.backgroundPosition).toBe("-672px -208px");
    advance(step);
    expect(box().dataset.frame).toBe("0");
  });

  it("starts again at frame 0 when the row changes", () => {
    draw(props());
    advance((1100 / 6) * 3);
    expect(box().dataset.frame).toBe("3");
    draw(props({ row: 4, frames: 5, fps: stateFps("done") }));
    expect(box().dataset.frame).toBe("0");
    expect(box().style.backgroundPosition).toBe("0px -416px");
  });

  it("stands still while the page is hidden", () => {
    draw(props());
    const hidden = Object.getOwnPropertyDescriptor(Document.prototype, "hidden")!;
    Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
    try {
      act(() => void document.dispatchEvent(new Event("visibilitychange")));
      advance(10_000);
      expect(box().dataset.frame).toBe("0");
    } finally {
      delete (document as unknown as Record<string, unknown>).hidden;
      Object.defineProperty(Document.prototype, "hidden", hidden);
    }
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    advance(1100 / 6);
    expect(box().dataset.frame).toBe("1");
  });

  it("quotes any URL as a CSS string", () => {
    expect(cssUrl('a"b\\c')).toBe('url("a\\"b\\\\c")');
  });
});
