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
#include "bin/nimbet_hook/util.h"
#include "core/text.h"
#include "core/utf8.h"

namespace nimbet::hook {

namespace {

constexpr const char* kDefaultServer = "http://127.0.0.1:7337";
constexpr Timeout kStateTimeout = std::chrono::seconds(5);
constexpr Timeout kPermissionTimeout = std::chrono::seconds(600);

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

bool is_junk_prefix(char32_t c) { return c == 0 || c == 0xFEFF || c == 0xFFFD; }

// Strips what tools and shells put before the JSON: white space, NUL, byte-order marks,
// replacement characters and a stray "?" in front of the opening bracket.
std::string_view clean_input(std::string_view raw) {
  std::string_view t = text::trim(raw);
  while (!t.empty()) {
    std::size_t len = 0;
    const auto c = utf8::decode(t, 0, len);
    if (c && is_junk_prefix(*c)) {
      t = text::trim_start(t.substr(len));
      continue;
    }
    if (t.front() == '?') {
      const std::string_view after = text::trim_start(t.substr(1));
      if (!after.empty() && (after.front() == '{' || after.front() == '[')) {
        t = after;
        continue;
      }
    }
    break;
  }
  if (t.empty()) return t;
  const auto brace = t.find_first_of("{[");
  if (brace == std::string_view::npos) return t;
  std::size_t i = 0, len = 0;
  while (i < brace) {
    const auto c = utf8::decode(t, i, len);
    if (!c || !(utf8::is_white_space(*c) || *c == U'?' || is_junk_prefix(*c))) return t;
    i += len;
  }
  return text::trim(t.substr(brace));
}

}  // namespace

bool contains_cursor_version(std::string_view text) { return text.find("cursor_version") != std::string_view::npos; }

namespace {

// End (one past) of the JSON value that starts with the bracket at `start`, when its
// brackets balance; strings are skipped with their escapes.
std::optional<std::size_t> value_end(std::string_view s, std::size_t start) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = start; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

// Position just after `"key"` and the first ":" that follows it, white space skipped.
std::optional<std::size_t> value_start(std::string_view raw, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  const auto k = raw.find(quoted);
  if (k == std::string_view::npos) return std::nullopt;
  const auto colon = raw.find(':', k + quoted.size());
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text::trim_start(raw.substr(colon + 1));
  return raw.size() - rest.size();
}

std::optional<std::string> string_field(std::string_view raw, std::string_view key) {
  auto pos = value_start(raw, key);
  if (!pos || *pos >= raw.size() || raw[*pos] != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = *pos + 1; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') return out;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= raw.size()) return std::nullopt;
    switch (raw[i]) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': return std::nullopt;
      default: out.push_back(raw[i]);
    }
  }
  return std::nullopt;
}

std::optional<int64_t> number_field(std::string_view raw, std::string_view key) {
  auto pos = value_start(raw, key);
  if (!pos) return std::nullopt;
  std::size_t end = *pos;
  while (end < raw.size() && ((raw[end] >= '0' && raw[end] <= '9') || raw[end] == '-')) ++end;
  std::string_view run = raw.substr(*pos, end - *pos);
  const bool negative = !run.empty() && run.front() == '-';
  if (negative) run.remove_prefix(1);
  if (run.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : run) {
    if (c < '0' || c > '9') return std::nullopt;
    if (magnitude > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
  }
  if (negative) {
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<Json> string_array_field(std::string_view raw, std::string_view key) {
  auto pos = value_start(raw, key);
  if (!pos || *pos >= raw.size() || raw[*pos] != '[') return std::nullopt;
  const auto close = raw.find(']', *pos);
  if (close == std::string_view::npos) return std::nullopt;
  auto parsed = parse_json(raw.substr(*pos, close - *pos + 1));
  if (!parsed || !parsed->is_array()) return std::nullopt;
  for (const Json& e : *parsed) {
    if (!e.is_string()) return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace

// Cursor may send a valid object followed by more text, or damaged JSON: first the first
// complete object with cursor_version, then the known fields read one by one.
std::optional<Json> recover_cursor_payload(std::string_view raw, const std::string& log) {
  for (std::size_t i = raw.find_first_of("{["); i != std::string_view::npos; i = raw.find_first_of("{[", i + 1)) {
    const auto end = value_end(raw, i);
    if (!end) continue;
    auto v = parse_json(raw.substr(i, *end - i));
    if (v && v->is_object() && v->contains("cursor_version")) {
      append_log(log, "[cursor] using fallback parser for Cursor JSON payload");
      return std::move(*v);
    }
  }
  if (!contains_cursor_version(raw)) return std::nullopt;
  Json payload = Json::object();
  for (const char* key : {"conversation_id", "generation_id", "model", "status", "session_id", "hook_event_name",
                          "cursor_version", "user_email", "transcript_path", "cwd"}) {
    if (auto s = string_field(raw, key)) payload[key] = std::move(*s);
  }
  for (const char* key : {"loop_count", "input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens"}) {
    if (auto n = number_field(raw, key)) payload[key] = *n;
  }
  if (auto roots = string_array_field(raw, "workspace_roots")) payload["workspace_roots"] = std::move(*roots);
  if (!payload.contains("cursor_version") || !payload.contains("hook_event_name")) return std::nullopt;
  append_log(log, "[cursor] using field fallback parser for invalid Cursor JSON payload");
  return payload;
}

namespace {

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
  auto answer = post_in_worker(server + "/permission", std::move(request), kPermissionTimeout);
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

  Json payload = Json::object();
  if (const std::string_view cleaned = clean_input(*raw); !cleaned.empty()) {
    auto parsed = parse_json(cleaned);
    if (parsed) {
      payload = std::move(*parsed);
    } else {
      std::optional<Json> recovered;
      if (source == "cursor" || contains_cursor_version(*raw)) recovered = recover_cursor_payload(*raw, log);
      if (!recovered) return report_error(log, source, parsed.error());
      payload = std::move(*recovered);
    }
  }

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
  std::string canonical = normalize_event(source, event, payload);
  const OptText last_assistant = last_assistant_message(source, payload);
  const OptText last_user = last_user_message(source, canonical, payload, log);
  append_log(log, tag + "STATE stdin keys: " + joined_keys(payload));
  append_log(log, tag + "STATE session_id=" +
                      first_string_of_keys(payload, {"session_id", "conversation_id", "sessionId"}).value_or("MISSING"));
  if (const Json* m = member(payload, "last_assistant_message"); m && m->is_string())
    append_log(log, tag + "last_assistant_message (first 200): " + first_chars(m->get_ref<const std::string&>(), 200));
  if (last_user) append_log(log, tag + "last_user_message (first 200): " + first_chars(*last_user, 200));

  Json tool_input = payload.is_object() ? payload.value("tool_input", Json()) : Json();
  OptText tool_name = first_string_of_keys(payload, {"tool_name", "toolName"});
  if (source == "cline") {
    auto cline = extract_cline_tool(payload, event, std::move(canonical), std::move(tool_name), std::move(tool_input));
    tool_name = std::move(cline.tool_name);
    tool_input = std::move(cline.tool_input);
    canonical = std::move(cline.event);
  }
  if (const Json* args_member = member(payload, "toolArgs"); tool_input.is_null() && args_member)
    tool_input = parse_tool_args(*args_member);
  tool_input = normalize_tool_input(std::move(tool_input));

  const OptText transcript = resolve_transcript(source, payload);
  append_log(log, tag + "STATE transcript_path=" + transcript.value_or("null"));

  const auto opt = [](const OptText& t) { return t ? Json(*t) : Json(); };
  Json body = {
      {"cwd", opt(project_path(payload))},
      {"event", canonical},
      {"hook_version", kHookVersion},
      {"last_assistant_message", opt(last_assistant)},
      {"last_user_message", opt(last_user)},
      {"nt_tmux_session", opt(env_text("NT_TMUX_SESSION"))},
      {"pid", 0},
      {"session_id", opt(first_string_of_keys(payload, {"session_id", "conversation_id", "sessionId", "taskId"}))},
      {"source", source},
      {"tool_input", tool_input},
      {"tool_name", opt(tool_name)},
      {"tool_use_id", tool_use_id(payload, std::nullopt)},
      {"transcript_path", opt(transcript)},
      {"turn_id", opt(first_string_of_keys(payload, {"turn_id", "turnId"}))},
  };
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
