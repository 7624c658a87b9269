// Plays one row of a sprite sheet: a frame-sized box whose background is the sheet, shifted
// one frame every 1000 / fps ms and wrapping after the last. Shared with the pet library tab.
// The box's `data-frame` names the frame shown.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

import * as clock from "../clock";
import { FRAME_HEIGHT, FRAME_WIDTH, SHEET_COLUMNS } from "./states";

export interface SpriteProps {
  url: string;
  row: number;
  frames: number;
  fps: number;
  scale: number;
  frameWidth?: number;
  frameHeight?: number;
  columns?: number;
  class?: string;
  // Told each frame shown, as row * columns + column.
  onFrame?: (index: number) => void;
}

// A URL as a CSS string, whatever characters it holds.
export function cssUrl(url: string): string {
  return `url("${url.replace(/\\/g, "\\\\").replace(/"/g, '\\"').replace(/\n/g, "\\a ")}")`;
}

// True while the page is shown; the frame timer rests while it is hidden.
function usePageVisible(): boolean {
  const [visible, setVisible] = useState(!document.hidden);
  useEffect(() => {
    const update = () => setVisible(!document.hidden);
    document.addEventListener("visibilitychange", update);
    return () => document.removeEventListener("visibilitychange", update);
  }, []);
  return visible;
}

export function SpritePlayer(props: SpriteProps) {
  const { url, row, frames, fps, scale } = props;
  const fw = props.frameWidth ?? FRAME_WIDTH;
  const fh = props.frameHeight ?? FRAME_HEIGHT;
  const columns = props.columns ?? SHEET_COLUMNS;
  const w = fw * scale;
  const h = fh * scale;
  const visible = usePageVisible();
  const box = useRef<HTMLDivElement>(null);
  // A change of row, frame count, size or sheet starts again at frame 0; a new speed does not.
  const run = `${url}|${row}|${frames}|${w}|${h}`;
  const at = useRef({ run, frame: 0 });
  const onFrame = useRef(props.onFrame);
  onFrame.current = props.onFrame;
  if (at.current.run !== run) at.current = { run, frame: 0 };

  // Each frame moves the sheet behind the box and nothing else: no render and no new objects
  // for the garbage collector, several times a second all day. Set before the first paint.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const show = () => {
      el.style.backgroundPosition = `${-at.current.frame * w}px ${-row * h}px`;
      el.dataset.frame = String(at.current.frame);
      onFrame.current?.(row * columns + at.current.frame);
    };
    show();
    if (!visible || frames <= 1 || !(fps > 0)) return;
    const id = clock.every(1000 / fps, () => {
      at.current.frame = (at.current.frame + 1) % frames;
      show();
    });
    return () => clock.cancel(id);
  }, [run, fps, visible]);

  return (
    <div
      ref={box}
      class={props.class ? `sprite ${props.class}` : "sprite"}
      style={{
        width: `${w}px`,
        height: `${h}px`,
        backgroundImage: cssUrl(url),
        backgroundSize: `${columns * w}px auto`,
        backgroundRepeat: "no-repeat",
        imageRendering: "pixelated",
        pointerEvents: "none",
      }}
    />
  );
}
