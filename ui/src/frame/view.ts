// Which view a page draws, chosen once from the location fragment at start: exactly "#/panel"
// is the panel window; anything else ("", "#/mini", "#/panel/", "#/Panel") the pet window.
export type ViewName = "panel" | "pet";

export function chooseView(hash: string): ViewName {
  return hash === "#/panel" ? "panel" : "pet";
}
