// The panel's tabs: ids, sidebar order and what the frame hands every tab's view.
import type { TextKey } from "../../i18n";
import type { AccountStatus } from "./account";

export type TabId = "aiTools" | "tandri" | "zededu" | "logs" | "settings" | "account";

// The sidebar's list, top to bottom; `account` is reached through the account button below it.
export const SIDEBAR_TABS: readonly TabId[] = ["aiTools", "tandri", "zededu", "logs", "settings"];

export const FIRST_TAB: TabId = "aiTools";

export const TAB_LABELS: Record<TabId, TextKey> = {
  aiTools: "nav.aiTools",
  tandri: "nav.tandri",
  zededu: "nav.zededu",
  logs: "nav.logs",
  settings: "nav.settings",
  account: "nav.account",
};

// What the frame gives the view of the selected tab. A view is mounted when its tab is
// selected and unmounted when another is, so its listeners and timers live only that long.
export interface TabProps {
  // Switches the panel to another tab (the pet library sends a signed-out user to `account`).
  selectTab(id: TabId): void;
  // The account view tells the frame of each change to the account: with the new
  // `account_status` reply, which the account button shows at once, or without one, and the
  // frame reads `account_status` itself.
  accountChanged(status?: AccountStatus | null): void;
}
