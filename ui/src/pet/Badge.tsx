import type { Badge } from "./badges";

// A tool badge; its label is the tooltip.
export function BadgeChip({ badge, class: cls }: { badge: Badge; class?: string }) {
  return (
    <span
      class={cls ? `tool-badge ${cls}` : "tool-badge"}
      title={badge.label}
      style={{ background: badge.background, color: badge.color }}
    >
      {badge.abbr}
    </span>
  );
}
