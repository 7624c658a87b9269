// The panel window's page: a sidebar card with the tabs and the account button, and the main
// area with the selected tab's title and view. Toasts of the whole panel stack above it.
import { useEffect, useMemo } from "preact/hooks";

import { t, useLanguage } from "../../i18n";
import { ToastStack } from "../../frame/ToastStack";
import { useModelState } from "../model";
import { accountLines, type AccountStatus } from "./account";
import { AvatarImage } from "./Avatar";
import { dragOnPress } from "./drag";
import { TabIcon } from "./icons";
import { PanelModel } from "./panel_model";
import { TAB_VIEWS } from "./tab_views";
import { SIDEBAR_TABS, TAB_LABELS, type TabId, type TabProps } from "./tabs";

function AccountButton({ account, selected, onPress }: { account: AccountStatus; selected: boolean; onPress: () => void }) {
  const lines = accountLines(account);
  return (
    <button type="button" class={selected ? "account-button selected" : "account-button"} onClick={onPress}>
      <AvatarImage url={account.bound ? account.avatar_url : null} size={30} />
      <span class="account-lines">
        <span class="account-name">{lines.name ?? t(lines.nameKey)}</span>
        <span class="account-second">{t(lines.secondKey)}</span>
      </span>
      <span class={lines.bound ? "account-dot bound" : "account-dot"} />
    </button>
  );
}

export function PanelView() {
  useLanguage();
  const model = useMemo(() => new PanelModel(), []);
  const state = useModelState(model);
  useEffect(() => {
    model.start();
    return () => model.stop();
  }, [model]);

  const props: TabProps = useMemo(
    () => ({
      selectTab: (id: TabId) => model.selectTab(id),
      accountChanged: (status?: AccountStatus | null) => model.accountChanged(status),
    }),
    [model],
  );
  const View = TAB_VIEWS[state.tab];
  return (
    <div class="panel-view">
      <aside class="panel-sidebar" onMouseDown={dragOnPress}>
        <div class="sidebar-card">
          <nav class="sidebar-tabs">
            {SIDEBAR_TABS.map((id) => (
              <button
                type="button"
                key={id}
                class={id === state.tab ? "sidebar-tab selected" : "sidebar-tab"}
                data-tab={id}
                aria-current={id === state.tab ? "page" : undefined}
                onClick={() => model.selectTab(id)}
              >
                <TabIcon tab={id} />
                <span class="sidebar-tab-label">{t(TAB_LABELS[id])}</span>
              </button>
            ))}
          </nav>
          <div class="sidebar-separator" />
          <AccountButton account={state.account} selected={state.tab === "account"} onPress={() => model.selectTab("account")} />
        </div>
      </aside>
      <main class="panel-main">
        <header class="panel-header" onMouseDown={dragOnPress}>
          <h1 class="panel-title">{t(TAB_LABELS[state.tab])}</h1>
        </header>
        <div class="panel-content" data-tab={state.tab}>
          <View key={state.tab} {...props} />
        </div>
      </main>
      <ToastStack />
    </div>
  );
}
