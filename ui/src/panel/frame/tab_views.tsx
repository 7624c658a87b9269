// Which view draws each tab. The views of `zededu`, `logs`, `settings` and `account` are not
// here yet: until they are, their tabs show an empty placeholder. Replacing one is one line
// below (and its import).
import type { ComponentType } from "preact";

import { AiToolsTab } from "../ai_tools/AiToolsTab";
import { PhoneTab } from "../phone/PhoneTab";
import type { TabId, TabProps } from "./tabs";

function Placeholder() {
  return <div class="tab-placeholder" />;
}

export const TAB_VIEWS: Record<TabId, ComponentType<TabProps>> = {
  aiTools: AiToolsTab,
  tandri: PhoneTab,
  zededu: Placeholder,
  logs: Placeholder,
  settings: Placeholder,
  account: Placeholder,
};
