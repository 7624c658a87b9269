// Plays one row of a sprite sheet: a frame-sized box whose background is the sheet, shifted
// one frame every 1000 / fps ms and wrapping after the last. Shared with the pet library tab.
import { useEffect, useState } from "preact/hooks";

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
  // A change of row, frame count, size or sheet starts again at frame 0.
  const run = `${url}|${row}|${frames}|${fw}|${fh}|${scale}`;
  const [at, setAt] = useState({ run, frame: 0 });
  const frame = at.run === run ? at.frame : 0;
  const visible = usePageVisible();

  useEffect(() => {
    if (!visible || frames <= 1 || !(fps > 0)) return;
    const id = clock.every(1000 / fps, () =>
      setAt((prev) => ({ run, frame: prev.run === run ? (prev.frame + 1) % frames : 1 % frames })),
    );
    return () => clock.cancel(id);
  }, [run, fps, frames, visible]);

  const w = fw * scale;
  const h = fh * scale;
  return (
    <div
      class={props.class ? `sprite ${props.class}` : "sprite"}
      data-frame={frame}
      style={{
        width: `${w}px`,
        height: `${h}px`,
        backgroundImage: cssUrl(url),
        backgroundSize: `${columns * w}px auto`,
        backgroundPosition: `${-frame * w}px ${-row * h}px`,
        backgroundRepeat: "no-repeat",
        imageRendering: "pixelated",
        pointerEvents: "none",
      }}
    />
  );
}
