// The state bubble's text by level: the state's text, " — ", the tool and the detail.
import { textIn, type Lang } from "../i18n";
import { isPetState } from "./states";

export type BubbleLevel = "minimal" | "compact" | "detailed";

export const BUBBLE_LEVELS: readonly BubbleLevel[] = ["minimal", "compact", "detailed"];

export function isBubbleLevel(v: unknown): v is BubbleLevel {
  return typeof v === "string" && (BUBBLE_LEVELS as readonly string[]).includes(v);
}

const SEP = " — ";

export function stateText(lang: Lang, state: string): string {
  return isPetState(state) ? textIn(lang, `state.${state}`) : state;
}

export function bubbleText(
  lang: Lang,
  level: BubbleLevel,
  state: string,
  tool: string | null,
  detail: string | null,
): string {
  const head = stateText(lang, state);
  const hasTool = !!tool;
  const hasDetail = !!detail;
  if (level === "minimal") return head;
  if (level === "compact") return hasTool ? head + SEP + tool : head;
  if (hasTool && hasDetail) return `${head}${SEP}${tool} ${detail}`;
  if (hasTool) return head + SEP + tool;
  if (hasDetail) return head + SEP + detail;
  return head;
}
