/*
 * Boils agent tool events down to short texts and trace lines. summarize_tool_input picks a rule
 * by tool name and draws on tool_input_path and tool_input_command, which accept several shapes of
 * input, before short_path or first_line_truncated shortens the result. resolve_session_cwd finds
 * a working directory from the event or the engine's sessions, and the trace functions flatten a
 * device payload into one log line. Missing or mistyped members give empty texts or placeholders
 * rather than errors.
 */
#include "state/http_payload.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "core/json_reader.h"
#include "core/json_write.h"
#include "core/log.h"
#include "core/text.h"
#include "state/state_engine.h"

namespace nimbet::state {

namespace {

using Json = nlohmann::json;

// The tool lists are matched against a name already put in lower case, so entries must be lower
// case too.
constexpr std::array<std::string_view, 6> kShellTools = {"bash", "shell", "terminal",
                                                         "run_command", "run_commands", "execute_command"};
constexpr std::array<std::string_view, 12> kFileTools = {
    "read", "edit", "view", "write", "editor", "create", "read_file", "edit_file", "read_files", "write_file",
    "str_replace", "apply_patch"};
constexpr std::array<std::string_view, 2> kDescriptionTools = {"task", "agent"};
constexpr std::array<std::string_view, 2> kFetchTools = {"webfetch", "web_fetch"};
constexpr std::array<std::string_view, 2> kSearchTools = {"websearch", "web_search"};
// The order is the precedence: the first key with a non-blank string wins.
constexpr std::array<std::string_view, 4> kDirectPathKeys = {"file_path", "filePath", "path", "notebook_path"};
constexpr std::array<std::string_view, 4> kPathListKeys = {"files", "paths", "file_paths", "filePaths"};
// Tried in this order for tools that none of the lists above names, so a description is preferred
// to a command.
constexpr std::array<std::string_view, 13> kSummaryKeys = {"description", "command", "commands", "file_path",
                                                           "filePath",    "path",    "files",    "paths",
                                                           "url",         "query",   "intent",   "prompt",
                                                           "message"};
// Compared exactly, without a change of case.
constexpr std::array<std::string_view, 18> kKnownSources = {
    "pi",     "kiro",    "kimi",     "kilo",     "codex",    "qoder",     "cline",     "claude",   "cursor",
    "gemini", "hermes",  "copilot",  "openclaw", "opencode", "reasonix",  "codebuddy", "workbuddy", "claude-code"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The member of an object; null for a missing key or a value that is not an object.
const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The pointer leads into the document and is valid only while that lives unchanged.
const std::string* string_member(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

const std::string* non_blank_string_member(const Json& v, std::string_view key) {
  const std::string* s = string_member(v, key);
  return s && !text::is_blank(*s) ? s : nullptr;
}

// Elements that are not strings appear as compact JSON: ["ls", 3] gives "ls" and "3" on two lines.
std::string join_lines(const Json& array) {
  std::string out;
  bool first = true;
  for (const auto& el : array) {
    if (!first) out += '\n';
    first = false;
    out += el.is_string() ? el.get<std::string>() : json::compact(el);
  }
  return out;
}

std::string summary_line(std::string_view s) { return first_line_truncated(s, kSummaryMaxChars); }

}  // namespace

std::string short_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(start));
      break;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  // A leading slash makes an empty first part. So "/a/b" has three parts and stays whole, while
  // "/a/b/c" has four and becomes "b/c".
  if (parts.size() <= 3) return std::string(path);
  std::string out(parts[parts.size() - 2]);
  out += '/';
  out += parts.back();
  return out;
}

std::string first_line_truncated(std::string_view text, std::size_t max) {
  std::string_view line = text;
  if (auto lf = text.find('\n'); lf != std::string_view::npos) {
    line = text.substr(0, lf);
    // Drops the carriage return of a CRLF line end; one in a text without a line feed is left
    // alone.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return text::cut_with_ellipsis(line, max);
}

// Finds the first path in a string, an array or an object, and gives an empty string when there is
// none.
std::string tool_input_path(const Json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    const auto trimmed = text::trim(s);
    // Some input arrives as JSON inside a string: the text {"path":"a"} yields "a". Text that only
    // looks like JSON and fails to parse is returned as the path itself.
    if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[')) {
      if (auto parsed = json::parse(trimmed)) return tool_input_path(*parsed);
    }
    return s;
  }
  if (value.is_array()) {
    // Elements may be strings or objects in any mix; the first one that yields a non-blank path is
    // taken.
    for (const auto& el : value) {
      auto p = tool_input_path(el);
      if (!text::is_blank(p)) return p;
    }
    return "";
  }
  if (value.is_object()) {
    for (auto key : kDirectPathKeys) {
      if (const auto* s = non_blank_string_member(value, key)) return *s;
    }
  }
  return "";
}

// A non-blank command wins over cmd, and both win over commands.
std::string tool_input_command(const Json& input) {
  if (const auto* s = non_blank_string_member(input, "command")) return *s;
  if (const auto* s = non_blank_string_member(input, "cmd")) return *s;
  const Json* commands = member(input, "commands");
  if (!commands) return "";
  if (commands->is_string()) {
    const auto& s = commands->get_ref<const std::string&>();
    const auto trimmed = text::trim(s);
    // A list may come as text: the string ["ls","pwd"] is parsed and joined like a real array. If
    // parsing fails, the string is used as it stands.
    if (!trimmed.empty() && trimmed.front() == '[') {
      if (auto parsed = json::parse(trimmed); parsed && parsed->is_array()) return join_lines(*parsed);
    }
    return s;
  }
  if (commands->is_array()) return join_lines(*commands);
  return "";
}

std::string summarize_tool_input(std::string_view tool_name, const std::optional<Json>& tool_input) {
  if (!tool_input) return "";
  const Json& input = *tool_input;
  const std::string name = text::ascii_lower(tool_name);

  if (in(kShellTools, name)) {
    // A description says more than the command line, so it goes first for shell tools.
    if (const auto* d = string_member(input, "description"); d && !d->empty()) return summary_line(*d);
    return summary_line(tool_input_command(input));
  }
  if (in(kFileTools, name)) {
    for (auto key : kDirectPathKeys) {
      if (const auto* s = non_blank_string_member(input, key)) return short_path(*s);
    }
    for (auto key : kPathListKeys) {
      const Json* v = member(input, key);
      // A missing key is passed on as a null value, for which tool_input_path returns an empty
      // string.
      auto p = tool_input_path(v ? *v : Json());
      if (!text::is_blank(p)) return short_path(p);
    }
    return "";
  }
  // Returns the value uncut, unlike the results that go through summary_line.
  auto whole = [&](std::string_view key) -> std::string {
    const auto* s = string_member(input, key);
    return s ? *s : std::string();
  };
  if (in(kDescriptionTools, name)) return whole("description");
  if (in(kFetchTools, name)) return whole("url");
  if (in(kSearchTools, name)) return whole("query");

  // The first key with a usable value decides; blank strings and other types are passed over.
  for (auto key : kSummaryKeys) {
    const Json* v = member(input, key);
    if (!v) continue;
    const bool list_key = key == "files" || key == "paths";
    if (v->is_string() && !text::is_blank(v->get_ref<const std::string&>())) {
      if (list_key) return short_path(tool_input_path(*v));
      // tool_input_command looks at cmd before commands, so a non-blank cmd is shown in its place.
      if (key == "commands") return summary_line(tool_input_command(input));
      return summary_line(text::trim(v->get_ref<const std::string&>()));
    }
    if (v->is_array() && list_key) return short_path(tool_input_path(*v));
    if (v->is_array() && key == "commands") return summary_line(tool_input_command(input));
  }
  return "";
}

// Shows the command even where summarize_tool_input would prefer the description; other tools get
// an empty string.
std::string shell_command_preview(std::string_view tool_name, const std::optional<Json>& tool_input) {
  if (!tool_input) return "";
  if (!in(kShellTools, text::ascii_lower(tool_name))) return "";
  return first_line_truncated(tool_input_command(*tool_input), kShellPreviewMaxChars);
}

bool source_has_transcript(std::string_view source) { return in(kKnownSources, source); }

std::optional<std::string> resolve_session_cwd(const StateEngine& engine, std::string_view source,
                                               const std::optional<std::string>& session_id,
                                               const std::optional<std::string>& cwd) {
  // The event's own directory comes first, trimmed. After it come the same session, the newest
  // session of the same source, and last the primary session.
  if (cwd && !text::is_blank(*cwd)) return std::string(text::trim(*cwd));
  const auto sessions = engine.live_sessions();
  if (session_id) {
    const auto key = session_key(source, session_id);
    auto it = std::find_if(sessions.begin(), sessions.end(), [&](const auto& s) { return s.id == key; });
    // A session found without a directory does not end the search.
    if (it != sessions.end() && it->cwd) return it->cwd;
  }
  const SessionSnapshot* newest = nullptr;
  for (const auto& s : sessions) {
    // With >=, the later of two sessions with equal times wins. newest points into sessions, which
    // must therefore stay alive and unchanged.
    if (s.source == source && (!newest || s.last_event_at >= newest->last_event_at)) newest = &s;
  }
  if (newest && newest->cwd) return newest->cwd;
  // The primary session may belong to another source, and it may have no directory either.
  if (auto primary = engine.primary_session()) return primary->cwd;
  return std::nullopt;
}

std::string device_event_trace_text(std::string_view tag, const Json& payload) {
  auto text_of = [&](const Json& obj, std::string_view key) -> std::string {
    const auto* s = string_member(obj, key);
    return s ? *s : std::string("-");
  };
  // Message texts enter the trace only as character counts, which keeps their content out of the
  // log.
  auto length_of = [&](std::string_view key) -> std::size_t {
    const auto* s = string_member(payload, key);
    return s ? text::char_count(*s) : 0;
  };
  // -1 marks a timestamp that is missing, not an integer or too large.
  int64_t ts = -1;
  if (const Json* v = member(payload, "ts")) {
    // Tested first because is_number_integer is true for unsigned values too. A value above the
    // int64_t maximum leaves ts at -1 instead of wrapping to a negative number.
    if (v->is_number_unsigned()) {
      const auto u = v->get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) ts = static_cast<int64_t>(u);
    } else if (v->is_number_integer()) {
      ts = v->get<int64_t>();
    }
  }
  std::string pending = "-";
  if (const Json* v = member(payload, "pending_approvals")) {
    if (v->is_number_unsigned()) {
      pending = std::to_string(v->get<uint64_t>());
    } else if (v->is_number_integer()) {
      pending = std::to_string(v->get<int64_t>());
    }
  }
  std::string prompt_id = "-";
  // A prompt that is not an object also ends up as "-".
  if (const Json* prompt = member(payload, "prompt")) prompt_id = text_of(*prompt, "id");

  std::string out = "[NT_TRACE][desktop_ble:";
  out += tag;
  out += "] state=" + text_of(payload, "state");
  out += " event=" + text_of(payload, "event");
  out += " session=" + text_of(payload, "session_id");
  out += " ts=" + std::to_string(ts);
  out += " src=" + text_of(payload, "src");
  out += " src_abbr=" + text_of(payload, "src_abbr");
  out += " cmd=" + text_of(payload, "cmd");
  out += " prompt_id=" + prompt_id;
  out += " tool_use_id=" + text_of(payload, "tool_use_id");
  out += " pending_approvals=" + pending;
  out += " decision=" + text_of(payload, "decision");
  out += " msg_kind=" + text_of(payload, "msg_kind");
  out += " msg_len=" + std::to_string(length_of("msg"));
  out += " transcript_role=" + text_of(payload, "transcript_message_role");
  out += " last_user_len=" + std::to_string(length_of("last_user_message"));
  out += " path=" + text_of(payload, "cwd");
  out += " transcript=" + text_of(payload, "transcript_path");
  return out;
}

void trace_device_event(std::string_view tag, const Json& payload) {
  auto logger = log::get("app_lib::http_payload");
  // Checked first so that the long text is not built when info messages are off.
  if (!logger->should_log(spdlog::level::info)) return;
  logger->info("{}", device_event_trace_text(tag, payload));
}

}  // namespace nimbet::state
