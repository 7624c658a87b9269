import { describe, expect, it } from "vitest";

import { canonicalToolId, extractQuestion } from "../../src/pet/question";
import { approvalDetail, cutText, shortPath, summarizeToolInput } from "../../src/pet/summary";

const smile = "😀";

describe("tool-input summary", () => {
  it.each<[string, unknown, string]>([
    ["Bash", { description: " ", commands: '["ls","pwd"]' }, "ls"],
    ["Bash", { description: "List files\nin detail", command: "ls -la" }, "List files"],
    ["bash", { command: smile.repeat(60) }, smile.repeat(50) + "…"],
    ["bash", { command: smile.repeat(50) }, smile.repeat(50)],
    ["shell", { cmd: "make test" }, "make test"],
    ["run_commands", { commands: ["npm ci", { run: 1 }] }, "npm ci"],
    ["terminal", { commands: "not [json" }, "not [json"],
    ["Bash", {}, ""],
    ["Edit", { file_path: "/home/u/app/src/main.ts" }, "src/main.ts"],
    ["Read", { path: "src/a.ts" }, "src/a.ts"],
    ["NotebookEdit", { notebook_path: "/w/nb/x.ipynb" }, "nb/x.ipynb"],
    ["read_files", { files: '[{"path":"/a/b/c/d.txt"}]' }, "c/d.txt"],
    ["apply_patch", { filePaths: ["", "/x/y/z.rs"] }, "y/z.rs"],
    ["write", { content: "x" }, ""],
    ["WebSearch", { query: "vite 7 engines" }, "vite 7 engines"],
    ["web_fetch", { url: "https://example.com/" + "a".repeat(60) }, ("https://example.com/" + "a".repeat(60)).slice(0, 50) + "…"],
    ["Task", { description: "Explore the repo" }, "Explore the repo"],
    ["mcp_tool", { files: '["/a/b/c.txt"]' }, "b/c.txt"],
    ["mcp_tool", { prompt: "line 1\nline 2" }, "line 1"],
    ["mcp_tool", { description: "  ", intent: "find the bug" }, "find the bug"],
    ["mcp_tool", { commands: ["git log", "git status"] }, "git log"],
    ["mcp_tool", { commands: [" ", ""], query: "q" }, "q"],
    ["mcp_tool", { paths: ["/p/q/r/s"] }, "r/s"],
    ["mcp_tool", { files: "{not json" }, "{not json"],
    ["mcp_tool", { other: 1 }, ""],
    ["WebFetch", "not json", ""],
    ["Bash", '{"command":"echo hi"}', "echo hi"],
    ["Bash", "[1,2]", ""],
    ["Bash", null, ""],
  ])("%s %j gives %j", (tool, input, want) => {
    expect(summarizeToolInput(tool, input)).toBe(want);
  });

  // An approval shows what will run; the description only goes with it.
  it.each<[string, unknown, string, string]>([
    ["Bash", { command: "rm -rf build", description: "Remove the build folder" }, "rm -rf build", "Remove the build folder"],
    ["bash", { command: "make\nmake install", description: "Build\nand install" }, "make", "Build"],
    ["run_commands", { commands: ["npm ci", "npm test"], description: "Test" }, "npm ci", "Test"],
    ["shell", { cmd: smile.repeat(60) }, smile.repeat(50) + "…", ""],
    ["Bash", { description: "Only a description" }, "Only a description", ""],
    ["Task", { description: "Explore the repo", command: "x" }, "Explore the repo", ""],
    ["Bash", '{"command":"echo hi","description":"Say hi"}', "echo hi", "Say hi"],
  ])("approval of %s %j shows %j", (tool, input, text, hint) => {
    expect(approvalDetail(tool, input)).toEqual({ text, hint });
  });

  it("cuts by characters and keeps the first line only", () => {
    expect(cutText("ab\ncd", 5)).toBe("ab");
    expect(cutText("a😀b😀c", 3)).toBe("a😀b…");
    expect(shortPath("/a/b")).toBe("/a/b");
    expect(shortPath("a//b//c")).toBe("b/c");
  });
});

describe("question of a request", () => {
  const ask = (options: unknown, question: unknown = "Which one?") => ({ questions: [{ question, options }] });

  it("lists the shown options, so answer:<i> counts only those", () => {
    expect(extractQuestion("claude", "AskUserQuestion", ask(["", "A", "B"]))).toEqual({
      question: "Which one?",
      options: ["A", "B"],
    });
    expect(
      extractQuestion("claude-code", "askuserquestion", ask([{ description: "only a description" }, { label: " ", value: "v" }, {}, 3])),
    ).toEqual({ question: "Which one?", options: ["only a description", "v"] });
    expect(extractQuestion("claude", "AskUserQuestion", JSON.stringify(ask(["yes"])))?.options).toEqual(["yes"]);
  });

  it.each<[string, string, unknown]>([
    ["claude", "AskUserQuestion", { questions: [] }],
    ["claude", "AskUserQuestion", ask(["", " "])],
    ["claude", "AskUserQuestion", ask(["A"], "  ")],
    ["claude", "Bash", ask(["A"])],
    ["cursor", "AskUserQuestion", ask(["Yes", "No"])],
    ["gemini", "AskUserQuestion", ask(["Yes", "No"])],
    ["codebuddy", "AskUserQuestion", ask(["Yes", "No"])],
  ])("%s %s %j has no question", (source, tool, input) => {
    expect(extractQuestion(source, tool, input)).toBeNull();
  });

  it("maps sources to tool ids as the program does", () => {
    expect(canonicalToolId("Claude-Code")).toBe("claude");
    expect(canonicalToolId("kilocode")).toBe("kilo");
    expect(canonicalToolId("pi")).toBe("pi");
    expect(canonicalToolId("pipeline")).toBe("pipeline");
  });
});
