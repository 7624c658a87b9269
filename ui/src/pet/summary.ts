// One line that tells what a waiting tool call wants to do, from its name and input. Lengths
// count characters (code points); a cut never splits one.

type Obj = Record<string, unknown>;

const SHELL = new Set(["bash", "shell", "terminal", "execute_command", "run_command", "run_commands"]);
const FILE = new Set([
  "read",
  "read_file",
  "read_files",
  "write",
  "write_file",
  "edit",
  "edit_file",
  "editor",
  "create",
  "str_replace",
  "view",
  "apply_patch",
  "notebookedit",
]);
const OTHER_KEYS = [
  "description",
  "command",
  "commands",
  "path",
  "file_path",
  "files",
  "paths",
  "query",
  "url",
  "intent",
  "prompt",
  "message",
] as const;
const PATH_KEYS = ["file_path", "filePath", "path", "notebook_path"] as const;
const PATH_LIST_KEYS = ["files", "paths", "file_paths", "filePaths"] as const;

const isObj = (v: unknown): v is Obj => !!v && typeof v === "object" && !Array.isArray(v);
const isBlank = (s: string) => s.trim() === "";

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// A tool input as an object: JSON text is parsed; anything else gives none.
export function inputObject(input: unknown): Obj | null {
  if (isObj(input)) return input;
  if (typeof input === "string") {
    const parsed = parseJson(input);
    return isObj(parsed) ? parsed : null;
  }
  return null;
}

// The first line, and when it is longer than n characters its first n and "…".
export function cutText(text: string, n = 50): string {
  const firstLine = text.split("\n", 1)[0].replace(/\r$/, "");
  const chars = [...firstLine];
  return chars.length > n ? chars.slice(0, n).join("") + "…" : firstLine;
}

// Its last two segments when a path has more than two.
export function shortPath(path: string): string {
  const segments = path.split("/").filter((s) => s !== "");
  return segments.length > 2 ? segments.slice(-2).join("/") : path;
}

const asText = (v: unknown) => (typeof v === "string" ? v : JSON.stringify(v));

// The text of a command value: a JSON array held in a text, or an array, gives its elements
// on separate lines; any other text stands as it is.
function commandText(v: unknown): string | null {
  if (typeof v === "string") {
    const parsed = v.trimStart().startsWith("[") ? parseJson(v) : undefined;
    if (Array.isArray(parsed)) return parsed.filter((e) => typeof e === "string").join("\n");
    return v;
  }
  if (Array.isArray(v)) return v.map(asText).join("\n");
  return null;
}

// The first path found in a value: a text (JSON text starting with "[" or "{" is read as
// JSON), an array's first element that yields one, an object's path keys.
function pathIn(v: unknown, depth = 0): string | null {
  if (depth > 8) return null;
  if (typeof v === "string") {
    const t = v.trim();
    if (t.startsWith("[") || t.startsWith("{")) {
      const parsed = parseJson(t);
      return parsed === undefined ? null : pathIn(parsed, depth + 1);
    }
    return t === "" ? null : v;
  }
  if (Array.isArray(v)) {
    for (const e of v) {
      const p = pathIn(e, depth + 1);
      if (p) return p;
    }
    return null;
  }
  if (isObj(v)) {
    for (const k of PATH_KEYS) {
      if (typeof v[k] === "string" && v[k] !== "") return v[k] as string;
    }
  }
  return null;
}

// The file path of an input: its own path keys, else the first path of its path lists.
export function filePathOf(input: Obj): string | null {
  for (const k of PATH_KEYS) {
    const v = input[k];
    if (typeof v === "string" && v !== "") return v;
  }
  for (const k of PATH_LIST_KEYS) {
    const p = pathIn(input[k]);
    if (p) return p;
  }
  return null;
}

function textField(input: Obj, key: string): string {
  const v = input[key];
  return typeof v === "string" && !isBlank(v) ? cutText(v) : "";
}

function otherSummary(input: Obj): string {
  for (const key of OTHER_KEYS) {
    const v = input[key];
    if (typeof v === "string" && !isBlank(v)) {
      if (key === "files" || key === "paths") {
        const p = pathIn(v);
        return p ? shortPath(p) : cutText(v);
      }
      return cutText(v);
    }
    if (Array.isArray(v)) {
      if (key === "commands") {
        const text = commandText(v);
        if (text && !isBlank(text)) return cutText(text);
      } else if (key === "files" || key === "paths") {
        const p = pathIn(v);
        if (p) return shortPath(p);
      }
    }
  }
  return "";
}

// The first command text of a shell tool's input, cut; "" without one.
function shellCommand(input: Obj): string {
  for (const key of ["command", "cmd", "commands"]) {
    const text = commandText(input[key]);
    if (text !== null && !isBlank(text)) return cutText(text);
  }
  return "";
}

export interface ApprovalDetail {
  text: string;
  // Shown on hover: the agent's own description of a shell command.
  hint: string;
}

// What an approval asks about. For a shell tool that is the command that will run: the agent
// writes the description, so it only goes with the command, never in its place.
export function approvalDetail(toolName: string, rawInput: unknown): ApprovalDetail {
  const input = inputObject(rawInput);
  if (input && SHELL.has(toolName.toLowerCase())) {
    const command = shellCommand(input);
    const description = textField(input, "description");
    return command ? { text: command, hint: description } : { text: description, hint: "" };
  }
  return { text: summarizeToolInput(toolName, rawInput), hint: "" };
}

export function summarizeToolInput(toolName: string, rawInput: unknown): string {
  const input = inputObject(rawInput);
  if (!input) return "";
  const tool = toolName.toLowerCase();
  if (SHELL.has(tool)) {
    return textField(input, "description") || shellCommand(input);
  }
  if (FILE.has(tool)) {
    const p = filePathOf(input);
    return p ? shortPath(p) : "";
  }
  switch (tool) {
    case "websearch":
    case "web_search":
      return textField(input, "query");
    case "webfetch":
    case "web_fetch":
      return textField(input, "url");
    case "agent":
    case "task":
      return textField(input, "description");
    default:
      return otherSummary(input);
  }
}
