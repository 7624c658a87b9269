// Runs one tool call through an installed Nimbet Pi extension, as Pi would, with real time:
//   node pi_driver.mjs <extension index.ts> <tool> <JSON input>
// Prints the handler's answer as one JSON line ("null" when the tool may run).
import { fakeContext, fakePi, loadExtension } from "./pi_extension_load.mjs";

const [file, tool, input] = process.argv.slice(2);
const extension = await loadExtension(file);
const pi = fakePi();
extension(pi);
const ctx = fakeContext({ sessionId: "pi-e2e", hasUI: false });
const answer = await pi.handlers.get("tool_call")({ toolName: tool, toolCallId: "call-e2e", input: JSON.parse(input) }, ctx);
console.log(JSON.stringify(answer ?? null));
