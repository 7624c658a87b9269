// The panel window's frame. For now it holds the toast stack and the server's toasts; the
// sidebar and the tabs come with the panel tabs.
import { useEffect } from "preact/hooks";

import { listen } from "../bridge";
import { useLanguage } from "../i18n";
import { showServerToast } from "./toasts";
import { ToastStack } from "./ToastStack";

export function PanelView() {
  useLanguage();
  useEffect(() => listen("server:toast", (payload) => void showServerToast(payload)), []);
  return (
    <div class="panel-view">
      <main class="panel-main" />
      <ToastStack />
    </div>
  );
}
