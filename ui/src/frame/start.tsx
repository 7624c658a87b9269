// Page start: the stored theme first, then the language, the tool configuration cache and
// the view, chosen once.
import { render } from "preact";

import { setLanguage, startLanguage } from "../i18n";
import { PetView } from "../pet/PetView";
import { startToolConfigCache } from "../pet/badges";
import { PanelView } from "../panel/frame/PanelView";
import { applyStartTheme } from "./theme";
import { chooseView, type ViewName } from "./view";

export function startPage(root: HTMLElement, hash: string = window.location.hash): ViewName {
  void applyStartTheme();
  setLanguage(startLanguage());
  startToolConfigCache();
  const view = chooseView(hash);
  document.documentElement.dataset.view = view;
  render(view === "panel" ? <PanelView /> : <PetView />, root);
  return view;
}
