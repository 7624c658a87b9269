// Line icons of the sidebar's tabs, drawn in the current text colour.
import type { JSX } from "preact";

import type { TabId } from "./tabs";

const line = { fill: "none", stroke: "currentColor", "stroke-width": 1.7, "stroke-linecap": "round", "stroke-linejoin": "round" } as const;

const PATHS: Record<TabId, JSX.Element> = {
  aiTools: (
    <g {...line}>
      <rect x="4" y="7" width="16" height="12" rx="3.5" />
      <path d="M12 3.5V7M9 12.2v1.6M15 12.2v1.6M2 12v3M22 12v3" />
    </g>
  ),
  tandri: (
    <g {...line}>
      <rect x="6.5" y="2.5" width="11" height="19" rx="2.8" />
      <path d="M10.5 18.5h3" />
    </g>
  ),
  zededu: (
    <g {...line}>
      <ellipse cx="12" cy="16" rx="4.6" ry="3.8" />
      <circle cx="6.2" cy="10.4" r="1.8" />
      <circle cx="9.6" cy="6.4" r="1.8" />
      <circle cx="14.4" cy="6.4" r="1.8" />
      <circle cx="17.8" cy="10.4" r="1.8" />
    </g>
  ),
  logs: (
    <g {...line}>
      <path d="M9 6.5h11M9 12h11M9 17.5h11" />
      <path d="M4.2 6.5h.1M4.2 12h.1M4.2 17.5h.1" stroke-width="2.6" />
    </g>
  ),
  settings: (
    <g {...line}>
      <circle cx="12" cy="12" r="3" />
      <path d="M12 2.8v2.4M12 18.8v2.4M2.8 12h2.4M18.8 12h2.4M5.5 5.5l1.7 1.7M16.8 16.8l1.7 1.7M5.5 18.5l1.7-1.7M16.8 7.2l1.7-1.7" />
      <circle cx="12" cy="12" r="6.8" />
    </g>
  ),
  account: (
    <g {...line}>
      <circle cx="12" cy="8.5" r="4" />
      <path d="M4.5 20.5c1-4 4-6 7.5-6s6.5 2 7.5 6" />
    </g>
  ),
};

export function TabIcon({ tab, size = 18 }: { tab: TabId; size?: number }) {
  return (
    <svg class="tab-icon" viewBox="0 0 24 24" width={size} height={size} aria-hidden="true">
      {PATHS[tab]}
    </svg>
  );
}
