// The question of an AskUserQuestion request, shown as one button per option. Only Claude
// Code reads the answer "answer:<i>"; other tools take any decision but "deny" as an allow,
// so their requests keep the ordinary buttons.
import { inputObject } from "./summary";

export interface Question {
  question: string;
  options: string[]; // the options shown, blanks dropped; "answer:<i>" indexes this list
}

const CONTAINS = [
  "claude",
  "codex",
  "cursor",
  "gemini",
  "codebuddy",
  "workbuddy",
  "qoder",
  "reasonix",
  "cline",
  "copilot",
  "kiro",
  "kimi",
  "kilo",
  "opencode",
] as const;

// The tool id a source names, as the desktop program maps it.
export function canonicalToolId(source: string): string {
  const lower = source.toLowerCase();
  for (const id of CONTAINS) {
    if (lower.includes(id)) return id;
  }
  if (lower === "pi" || lower.includes("pi agent")) return "pi";
  if (lower.includes("openclaw")) return "openclaw";
  if (lower.includes("hermes")) return "hermes";
  return lower;
}

function trimmed(v: unknown): string | null {
  if (typeof v !== "string") return null;
  const t = v.trim();
  return t === "" ? null : t;
}

// An option: a text, or an object's first non-blank `label`, `value`, `text` or `description`.
export function optionText(option: unknown): string | null {
  if (typeof option === "string") return trimmed(option);
  if (option && typeof option === "object" && !Array.isArray(option)) {
    const o = option as Record<string, unknown>;
    for (const key of ["label", "value", "text", "description"]) {
      const t = trimmed(o[key]);
      if (t) return t;
    }
  }
  return null;
}

export function extractQuestion(source: string, toolName: string, toolInput: unknown): Question | null {
  if (canonicalToolId(source) !== "claude") return null;
  if (toolName.toLowerCase() !== "askuserquestion") return null;
  const input = inputObject(toolInput);
  const questions = input?.questions;
  if (!Array.isArray(questions) || questions.length === 0) return null;
  const first = questions[0];
  if (!first || typeof first !== "object" || Array.isArray(first)) return null;
  const q = first as Record<string, unknown>;
  const question = trimmed(q.question);
  if (!question || !Array.isArray(q.options)) return null;
  const options = q.options.map(optionText).filter((o): o is string => o !== null);
  return options.length > 0 ? { question, options } : null;
}
