// Per-state table of the pet: the sprite sheet's row, its frame count, the time of one cycle
// and the state's colour. Shared with the pet library tab.

export type PetState =
  | "idle"
  | "thinking"
  | "working"
  | "approval"
  | "done"
  | "error"
  | "offline"
  | "juggling"
  | "compacting";

export interface StateStyle {
  row: number;
  frames: number;
  cycleMs: number;
  color: string;
}

export const STATE_TABLE: Readonly<Record<PetState, StateStyle>> = {
  idle: { row: 0, frames: 6, cycleMs: 1100, color: "#5fd6b1" },
  thinking: { row: 1, frames: 8, cycleMs: 1060, color: "#bf5af2" },
  working: { row: 2, frames: 8, cycleMs: 1060, color: "#ff9f0a" },
  approval: { row: 3, frames: 4, cycleMs: 700, color: "#ff453a" },
  done: { row: 4, frames: 5, cycleMs: 840, color: "#30d158" },
  error: { row: 5, frames: 8, cycleMs: 1220, color: "#ff453a" },
  offline: { row: 6, frames: 6, cycleMs: 1010, color: "#8e8e93" },
  juggling: { row: 7, frames: 6, cycleMs: 820, color: "#64d2ff" },
  compacting: { row: 8, frames: 6, cycleMs: 1030, color: "#5e5ce6" },
};

export const PET_STATES = Object.keys(STATE_TABLE) as PetState[];

export function isPetState(v: unknown): v is PetState {
  return typeof v === "string" && Object.hasOwn(STATE_TABLE, v);
}

// The style of a state; an unknown state draws as idle.
export function stateStyle(state: string): StateStyle {
  return isPetState(state) ? STATE_TABLE[state] : STATE_TABLE.idle;
}

// Frames per second of a state (idle: 6 × 1000 / 1100 ≈ 5.45).
export function stateFps(state: string): number {
  const s = stateStyle(state);
  return (s.frames * 1000) / s.cycleMs;
}

// A sprite sheet: 8 columns and 9 rows of 192 × 208 px frames.
export const SHEET_COLUMNS = 8;
export const FRAME_WIDTH = 192;
export const FRAME_HEIGHT = 208;

// The pet window draws its sprite at half the sheet's frame size.
export const PET_SCALE = 0.5;

// The sheet's width as the pet window draws it, in device pixels: the program serves the sheet
// at that width, so the web process keeps a quarter of the decoded pixels. (GTK on X11 has one
// scale for every screen, so the ratio does not change while the window lives.)
export function drawnSheetWidth(devicePixelRatio: number): number {
  const ratio = devicePixelRatio > 0 ? devicePixelRatio : 1;
  return Math.round(SHEET_COLUMNS * FRAME_WIDTH * PET_SCALE * ratio);
}
