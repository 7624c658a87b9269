// Toasts of the panel: a stack in the window's bottom-right corner. Only the panel view draws
// the stack; the pet window shows none.
import * as clock from "../clock";

export type Tone = "info" | "success" | "warning" | "error";

export interface ToastAction {
  label: string;
  run: () => void;
}

export interface ToastInput {
  title: string;
  description?: string;
  tone?: Tone;
  duration?: number; // ms; 0 or less stays until closed
  action?: ToastAction;
}

export interface Toast {
  id: number;
  title: string;
  description?: string;
  tone: Tone;
  duration: number;
  action?: ToastAction;
}

export const DEFAULT_TOAST_MS = 5000;
const TONES: readonly Tone[] = ["info", "success", "warning", "error"];

export function isTone(v: unknown): v is Tone {
  return typeof v === "string" && (TONES as readonly string[]).includes(v);
}

let nextId = 1;
let toasts: Toast[] = [];
const timers = new Map<number, clock.TimerId>();
const watchers = new Set<(list: readonly Toast[]) => void>();

function changed(): void {
  const list = toasts;
  for (const fn of [...watchers]) fn(list);
}

function startTimer(toast: Toast): void {
  clock.cancel(timers.get(toast.id));
  timers.delete(toast.id);
  if (toast.duration > 0) timers.set(toast.id, clock.after(toast.duration, () => closeToast(toast.id)));
}

export function showToast(input: ToastInput): number {
  const toast: Toast = {
    id: nextId++,
    title: input.title,
    description: input.description,
    tone: input.tone ?? "info",
    duration: input.duration ?? DEFAULT_TOAST_MS,
    action: input.action,
  };
  toasts = [...toasts, toast];
  startTimer(toast);
  changed();
  return toast.id;
}

export function closeToast(id: number): void {
  clock.cancel(timers.get(id));
  timers.delete(id);
  const rest = toasts.filter((t) => t.id !== id);
  if (rest.length === toasts.length) return;
  toasts = rest;
  changed();
}

// The mouse over a toast holds its timer; leaving starts the full duration again.
export function holdToast(id: number): void {
  clock.cancel(timers.get(id));
  timers.delete(id);
}

export function releaseToast(id: number): void {
  const toast = toasts.find((t) => t.id === id);
  if (toast) startTimer(toast);
}

export function runToastAction(id: number): void {
  const toast = toasts.find((t) => t.id === id);
  if (!toast?.action) return;
  closeToast(id);
  toast.action.run();
}

export function currentToasts(): readonly Toast[] {
  return toasts;
}

export function onToastsChange(fn: (list: readonly Toast[]) => void): () => void {
  watchers.add(fn);
  return () => watchers.delete(fn);
}

// `server:toast` {msg, description, tone}: an error toast when the tone is absent.
export function showServerToast(payload: unknown): number | null {
  if (!payload || typeof payload !== "object") return null;
  const p = payload as { msg?: unknown; description?: unknown; tone?: unknown };
  const title = typeof p.msg === "string" ? p.msg : p.msg == null ? "" : String(p.msg);
  const description = typeof p.description === "string" && p.description !== "" ? p.description : undefined;
  return showToast({ title, description, tone: isTone(p.tone) ? p.tone : "error" });
}

// For tests: a fresh page.
export function resetToasts(): void {
  for (const id of timers.values()) clock.cancel(id);
  timers.clear();
  toasts = [];
  nextId = 1;
  changed();
}
