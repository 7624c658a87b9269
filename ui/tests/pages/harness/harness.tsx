// Test page for the panel tabs: one tab, chosen by the location fragment ("#/zededu",
// "#/logs", "#/settings", "#/account"), in a stand-in of the panel frame (a sidebar column
// and a header), with the page's real style sheet, theme, texts and toasts. What the tab
// tells the frame is kept in window.__frame for the tests.
import "../../../src/styles/index.css";
import "./harness.css";

import { render, type JSX } from "preact";

import { listen } from "../../../src/bridge";
import { applyStartTheme } from "../../../src/frame/theme";
import { showServerToast } from "../../../src/frame/toasts";
import { ToastStack } from "../../../src/frame/ToastStack";
import { setLanguage, startLanguage, t, useLanguage } from "../../../src/i18n";
import { startToolConfigCache } from "../../../src/pet/badges";
import { AccountView, type AccountStatus, type AvatarProps } from "../../../src/panel/account/AccountView";
import { LogsView } from "../../../src/panel/logs/LogsView";
import { PetsView } from "../../../src/panel/pets/PetsView";
import { SettingsView } from "../../../src/panel/settings/SettingsView";

interface FrameRecord {
  needAccount: number;
  accountChanges: (AccountStatus | null)[];
}

const frame: FrameRecord = { needAccount: 0, accountChanges: [] };
(window as unknown as { __frame: FrameRecord }).__frame = frame;

// The frame's avatar stands in as the URL itself, or a grey circle.
function Avatar({ url, size }: AvatarProps) {
  return url ? (
    <img class="harness-avatar" src={url} width={size} height={size} alt="" />
  ) : (
    <span class="harness-avatar placeholder" style={{ width: `${size}px`, height: `${size}px` }} />
  );
}

type Tab = "zededu" | "logs" | "settings" | "account";

function Harness({ tab }: { tab: Tab }) {
  useLanguage();
  const views: Record<Tab, () => JSX.Element> = {
    zededu: () => <PetsView onNeedAccount={() => frame.needAccount++} />,
    logs: () => <LogsView />,
    settings: () => <SettingsView />,
    account: () => <AccountView onAccountChange={(s) => frame.accountChanges.push(s ?? null)} Avatar={Avatar} />,
  };
  return (
    <div class="panel-view harness">
      <aside class="harness-sidebar">
        <div class="harness-sidebar-card" />
      </aside>
      <section class="harness-main">
        <header class="harness-header">{t(`nav.${tab}`)}</header>
        <div class={`harness-content tab-${tab}`}>{views[tab]()}</div>
      </section>
      <ToastStack />
    </div>
  );
}

void applyStartTheme();
setLanguage(startLanguage());
startToolConfigCache();
listen("server:toast", (p) => void showServerToast(p));
const tab = window.location.hash.replace(/^#\//, "") as Tab;
render(<Harness tab={tab} />, document.getElementById("root")!);
