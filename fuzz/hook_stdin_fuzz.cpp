// The hook program's standard-input road without the network: the first input byte picks
// the calling tool, the rest is the event as the tool wrote it. The payload is read (with
// the Cursor recovery), classified, and turned into the /state body or, for a permission
// request, run through the answer rules with each decision.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bin/nimbet_hook/permission.h"
#include "bin/nimbet_hook/state.h"
#include "bin/nimbet_hook/stdin_payload.h"
#include "core/utf8.h"
#include "fuzz_check.h"

namespace {

constexpr std::string_view kSources[] = {"claude", "codex",  "gemini",  "cursor", "cline",   "copilot",
                                         "kimi",   "kiro",   "opencode", "pi",    "codebuddy", "unknown"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace nimbet::hook;
  if (size == 0) return 0;
  const std::string source(kSources[data[0] % std::size(kSources)]);
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!nimbet::utf8::is_valid(raw)) return 0;  // the program refuses such input before this road
  const std::string log;  // no log file

  auto payload = read_payload(raw, source, log);
  if (!payload) return 0;
  const std::string event =
      first_string_of_keys(*payload, {"hook_event_name", "hookName", "event", "type"}).value_or("Unknown");
  if (is_permission_event(source, event, *payload)) {
    const std::string tool = first_string_of_keys(*payload, {"tool_name", "toolName"}).value_or("");
    Json input = payload->is_object() ? payload->value("tool_input", Json()) : Json();
    input = normalize_tool_input(std::move(input));
    (void)tool_use_id(*payload, tool);
    for (const char* behavior : {"allow", "deny", "ask", "passthrough", "answer:1", "choice:2"}) {
      (void)answer_ask_user_question(source, tool, input, std::string(behavior), *payload);
      (void)build_decision_output(source, source == "cursor", member(*payload, "cursor_version") != nullptr,
                                  std::string(behavior), event, value_as_string(member(*payload, "hook_event_name")));
    }
    return 0;
  }
  const Json body = state_body(source, event, *payload, log, std::nullopt);
  FUZZ_CHECK(body.is_object() && body["event"].is_string());
  (void)compact_json(body);
  return 0;
}
