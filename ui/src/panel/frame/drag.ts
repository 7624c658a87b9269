// A press on the sidebar or the header moves the window, except on the controls in them.
import { startDragging } from "../../bridge";

const CONTROLS = "button, input, textarea, select, a, [contenteditable], [role='button'], [role='switch']";

export function startsDrag(target: EventTarget | null): boolean {
  const el = target instanceof Element ? target : null;
  return !!el && !el.closest(CONTROLS);
}

export function dragOnPress(e: MouseEvent): void {
  if (e.button !== 0 || !startsDrag(e.target)) return;
  startDragging().catch(() => undefined);
}
