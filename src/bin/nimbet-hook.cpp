// nimbet-hook: started by an agent tool once per hook event with the event's JSON on
// standard input. Posts the event to nimbet's /state route, or, for a permission request,
// waits on /permission and prints the decision in the calling tool's own form. It never
// fails the tool: every error of its own ends in "{}" on standard output and exit code 0;
// only a tool's text deny exits 2.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "bin/nimbet_hook/http.h"
#include "bin/nimbet_hook/permission.h"
#include "bin/nimbet_hook/runtime.h"
#include "bin/nimbet_hook/state.h"
#include "bin/nimbet_hook/stdin_payload.h"
#include "bin/nimbet_hook/util.h"
#include "core/permission_wait.h"
#include "core/text.h"
#include "core/utf8.h"

namespace nimbet::hook {

namespace {

constexpr const char* kDefaultServer = "http://127.0.0.1:7337";
constexpr Timeout kStateTimeout = std::chrono::seconds(5);

Result<std::string> read_stdin() {
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (!utf8::is_valid(data)) return fail("stream did not contain valid UTF-8");
  return data;
}

// The error road: log, standard error, "{}" on standard output, exit 0.
int report_error(const std::string& log, std::string_view source, const std::string& error) {
  append_log(log, "[" + std::string(source) + "] ERROR: " + error);
  std::fprintf(stderr, "[nimbet-hook] Error: %s\n", error.c_str());
  std::fflush(stderr);
  print_text("{}");
  return 0;
}

Result<int> print_and_exit(const Json& value, int code = 0) {
  if (auto err = print_json(value)) return fail(*err);
  return code;
}

}  // namespace

// The permission path. Returns the exit code the program ends with, or an error text for
// the main flow's error road.
Result<int> handle_permission(const std::string& named_source, const std::string& source, const std::string& event,
                              const Json& payload, const std::string& server, const std::string& log) {
  const std::string tag = "[" + source + "] ";
  append_log(log, tag + "PERMISSION stdin keys: " + joined_keys(payload));

  const OptText session = first_string_of_keys(payload, {"session_id", "conversation_id", "sessionId", "taskId"});
  std::string tool_name = first_string_of_keys(payload, {"tool_name", "toolName"}).value_or("");
  Json tool_input = payload.is_object() ? payload.value("tool_input", Json()) : Json();

  if (const Json* block = member(payload, "preToolUse"); source == "cline" && block && block->is_object()) {
    const Json* name = member(*block, "toolName");
    if (!name) name = member(*block, "tool");
    if (name && name->is_string()) tool_name = name->get<std::string>();
    if (const Json* params = member(*block, "parameters")) tool_input = *params;
  }
  if (const Json* args = member(payload, "toolArgs"); tool_input.is_null() && args) tool_input = parse_tool_args(*args);
  tool_input = normalize_tool_input(std::move(tool_input));

  if (source == "copilot" && tool_name == "report_intent") {
    append_log(log, "[copilot] auto-allow report_intent (narrative tool) event=" + event);
    if (event == "permissionRequest") return print_and_exit(Json{{"behavior", "allow"}});
    return print_and_exit(Json{{"permissionDecision", "allow"}});
  }

  const OptText transcript = resolve_transcript(source, payload);
  append_log(log, tag + "PERMISSION transcript_path=" + transcript.value_or("null"));

  const Json id = tool_use_id(payload, tool_name);
  const OptText cwd = project_path(payload);
  Json request = {
      {"cwd", cwd ? Json(*cwd) : Json()},
      {"hook_version", kHookVersion},
      {"pid", 0},
      {"session_id", session.value_or("default")},
      {"source", source},
      {"tool_input", tool_input},
      {"tool_name", tool_name},
      {"tool_use_id", id},
      {"transcript_path", transcript ? Json(*transcript) : Json()},
  };
  auto answer = post_in_worker(server + "/permission", std::move(request),
                               std::chrono::seconds(permission_wait::hook_wait_secs()));
  if (!answer) return fail(answer.error());
  append_log(log, tag + "PERMISSION response: " + compact_json(*answer));

  // No readable decision (an empty or broken answer, nimbet closing the connection) is no
  // approval: the tool falls back to its own prompt instead of running the call.
  const Json* b = pointer(*answer, "/hookSpecificOutput/decision/behavior");
  if (!b || !b->is_string()) return fail("permission response has no decision");
  const OptText behavior = b->get<std::string>();

  if (behavior == "deny") {
    append_log(log, "[NT_TRACE][approval:hook_deny_output] source=" + source + " event=" + event +
                        " session=" + session.value_or("default") + " tool=" + tool_name + " id=" + compact_json(id));
  }
  if (auto reply = answer_ask_user_question(source, tool_name, tool_input, behavior, payload))
    return print_and_exit(*reply);

  const DecisionOutput out =
      build_decision_output(source, named_source == "cursor", member(payload, "cursor_version") != nullptr, behavior,
                            event, value_as_string(member(payload, "hook_event_name")));
  switch (out.kind) {
    case DecisionOutput::Kind::Json:
      return print_and_exit(out.value);
    case DecisionOutput::Kind::Text:
      std::fprintf(stderr, "%s\n", out.text.c_str());
      std::fflush(stderr);
      return 2;
    case DecisionOutput::Kind::Silent:
      return 0;
    case DecisionOutput::Kind::NotMine:
      break;
  }
  // The default for tools without a rule of their own; a behavior implies a
  // hookSpecificOutput member, so the answer is always a HookResponse here.
  if (behavior == "passthrough") return print_and_exit(permission_decision_output("PreToolUse", "ask", kPassReason));
  return print_and_exit(*answer);
}

int run_hook(int argc, char** argv) {
  const HookArgs args = parse_args(argc, argv);
  const auto arg = [&](const char* key) -> OptText {
    auto it = args.find(key);
    return it == args.end() ? std::nullopt : OptText(it->second);
  };
  const std::string named_source = arg("source").value_or("unknown");
  std::string source = named_source;
  const std::string server = env_text("NIMBET_SERVER").value_or(kDefaultServer);
  const std::string log = env_text("NIMBET_HOOK_LOG").value_or(join_path(home_dir(), ".nimbet/hook.log"));

  auto raw = read_stdin();
  if (!raw) {
    append_log(log, "[" + source + "] ERROR: stdin read failed: " + raw.error());
    std::fprintf(stderr, "[nimbet-hook] Error: %s\n", raw.error().c_str());
    std::fflush(stderr);
    print_text("{}");
    return 0;
  }

  auto read = read_payload(*raw, source, log);
  if (!read) return report_error(log, source, read.error());
  Json payload = std::move(*read);

  const std::string_view trimmed = text::trim(*raw);
  append_log(log, "[" + named_source + "] hook v" + kHookVersion + " RAW STDIN (" + std::to_string(trimmed.size()) +
                      " bytes): " + first_chars(trimmed, 3000));
  if (member(payload, "cursor_version") && source != "cursor") {
    append_log(log, "[" + source + "] cursor_version detected in payload -> overriding source to \"cursor\"");
    source = "cursor";
  }
  const std::string tag = "[" + source + "] ";

  const std::string event = first_string_of_keys(payload, {"hook_event_name", "hookName", "event", "type"})
                                .value_or(arg("event").value_or("Unknown"));
  if (source == "gemini" && event == "AfterModel") {
    append_log(log, "[gemini] AfterModel suppressed (streaming chunk)");
    return 0;
  }
  append_log(log, tag + "event=" + event + " tool=" + first_string_of_keys(payload, {"tool_name", "toolName"}).value_or("") +
                      " pid=" + std::to_string(::getpid()) + " ppid=0");

  if (is_permission_event(source, event, payload)) {
    auto done = handle_permission(named_source, source, event, payload, server, log);
    if (!done) return report_error(log, source, done.error());
    return *done;
  }

  // State path.
  Json body = state_body(source, event, payload, log, env_text("NT_TMUX_SESSION"));
  if (auto posted = http_post(server + "/state", std::move(body), kStateTimeout); !posted)
    append_log(log, tag + "POST /state failed: " + posted.error());

  if (auto reply = state_reply(event, source)) {
    if (auto err = print_json(*reply)) return report_error(log, source, *err);
  }
  return 0;
}

}  // namespace nimbet::hook

int main(int argc, char** argv) {
  // A tool that stopped reading our output must not turn into a killed hook: a failed
  // write is an error text like any other.
  std::signal(SIGPIPE, SIG_IGN);
  return nimbet::hook::run_hook(argc, argv);
}
