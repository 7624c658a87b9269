// Which view draws each tab, and how the frame's callbacks reach the views that need them.
import type { ComponentType } from "preact";

import { AccountView } from "../account/AccountView";
import { AiToolsTab } from "../ai_tools/AiToolsTab";
import { LogsView } from "../logs/LogsView";
import { PetsView } from "../pets/PetsView";
import { PhoneTab } from "../phone/PhoneTab";
import { SettingsView } from "../settings/SettingsView";
import { AvatarImage } from "./Avatar";
import type { TabId, TabProps } from "./tabs";

// A download that needs sign-in sends the user to the account view.
function PetsTab({ selectTab }: TabProps) {
  return <PetsView onNeedAccount={() => selectTab("account")} />;
}

function AccountTab({ accountChanged }: TabProps) {
  return <AccountView onAccountChange={(status) => accountChanged(status)} Avatar={AvatarImage} />;
}

export const TAB_VIEWS: Record<TabId, ComponentType<TabProps>> = {
  aiTools: AiToolsTab,
  tandri: PhoneTab,
  zededu: PetsTab,
  logs: LogsView,
  settings: SettingsView,
  account: AccountTab,
};
