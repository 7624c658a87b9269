// Saves the panel's size and position in logical pixels once the window has stopped moving:
// each move or resize restarts the wait, so a drag gives one save at its end.
import { innerSize, invoke, listen, outerPosition, scaleFactor } from "../../bridge";
import * as clock from "../../clock";

export const GEOMETRY_SAVE_MS = 500;

const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export async function saveGeometry(): Promise<void> {
  try {
    const [size, pos, scale] = await Promise.all([innerSize(), outerPosition(), scaleFactor()]);
    const s = num(scale) > 0 ? num(scale) : 1;
    await invoke("save_panel_geometry", {
      width: num(size?.width) / s,
      height: num(size?.height) / s,
      x: num(pos?.x) / s,
      y: num(pos?.y) / s,
    });
  } catch {
    // The next move saves again.
  }
}

// Returns the function that stops watching (and drops a pending save).
export function watchGeometry(): () => void {
  let timer: clock.TimerId | null = null;
  const restart = () => {
    clock.cancel(timer);
    timer = clock.after(GEOMETRY_SAVE_MS, () => {
      timer = null;
      void saveGeometry();
    });
  };
  const stops = [listen("window:moved", restart), listen("window:resized", restart)];
  return () => {
    clock.cancel(timer);
    for (const stop of stops) stop();
  };
}
