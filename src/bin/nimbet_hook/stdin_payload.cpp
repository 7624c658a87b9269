/*
 * Turns the raw standard input into a JSON payload and the payload into the body for the state
 * path. read_payload strips stray leading characters and parses strictly; only if that fails, and
 * source or text point to Cursor, does it try recovery. Recovery looks for an intact object inside
 * the raw text first and then collects single known fields. state_body takes the finished payload
 * through event and tool-input normalisation, logging along the way.
 */
#include "bin/nimbet_hook/stdin_payload.h"

#include <cstdint>

#include "bin/nimbet_hook/state.h"
#include "core/text.h"
#include "core/utf8.h"

namespace nimbet::hook {

namespace {

// NUL, the byte order mark and the replacement character can precede the JSON without being part
// of it.
bool is_junk_prefix(char32_t c) { return c == 0 || c == 0xFEFF || c == 0xFFFD; }

}  // namespace

// The result is a view into `raw`, so the caller's buffer has to outlive it.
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
      // A "?" is dropped here only when a bracket comes next, so other text that starts with "?"
      // keeps it.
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
    // Any other character before the bracket means real text, which is kept whole for the parser
    // to reject.
    if (!c || !(utf8::is_white_space(*c) || *c == U'?' || is_junk_prefix(*c))) return t;
    i += len;
  }
  return text::trim(t.substr(brace));
}


// A plain text search, so it also works on input that does not parse; a match inside a string
// value counts as well.
bool contains_cursor_version(std::string_view text) { return text.find("cursor_version") != std::string_view::npos; }

namespace {

// End (one past) of the JSON value that starts with the bracket at `start`, when its
// brackets balance; strings are skipped with their escapes.
std::optional<std::size_t> value_end(std::string_view s, std::size_t start) {
  // `start` must be an opening bracket. Both bracket kinds share one counter, and mismatched pairs
  // are left to the parser. For {"a":"}"} x the brace inside the string is ignored and the result
  // is 9.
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
  // Takes the first occurrence of the quoted key at any depth, since broken input has no reliable
  // structure.
  const auto k = raw.find(quoted);
  if (k == std::string_view::npos) return std::nullopt;
  const auto colon = raw.find(':', k + quoted.size());
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text::trim_start(raw.substr(colon + 1));
  // The trimmed rest is a suffix of `raw`, so the difference in size is its offset. This equals
  // raw.size() when nothing follows the colon, which callers must check before indexing.
  return raw.size() - rest.size();
}

// Reads up to the closing quote and gives nothing if that is missing, so a cut-off value is not
// taken for a whole one. Raw line breaks inside the string are accepted, although strict JSON
// forbids them.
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
      // Unicode escapes are not decoded; the whole field is given up instead of being stored
      // wrongly.
      case 'u': return std::nullopt;
      // Covers the escaped quote, backslash and slash, which stand for themselves.
      default: out.push_back(raw[i]);
    }
  }
  return std::nullopt;
}

// Collects a run of digits and minus signs, then checks it: "-12," gives -12, "1-2" gives nothing,
// and neither does a value such as null, whose run is empty.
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
    // Tested before multiplying, so the unsigned magnitude cannot wrap.
    if (magnitude > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
  }
  if (negative) {
    // The negative range reaches one further than the positive: 9223372036854775808 is accepted
    // only with a minus sign.
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // Negated while still unsigned, because the smallest int64_t has no positive counterpart to
    // negate.
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<Json> string_array_field(std::string_view raw, std::string_view key) {
  auto pos = value_start(raw, key);
  if (!pos || *pos >= raw.size() || raw[*pos] != '[') return std::nullopt;
  // Ends at the first "]", even one inside a string; the shortened text then fails to parse and
  // the field is left out.
  const auto close = raw.find(']', *pos);
  if (close == std::string_view::npos) return std::nullopt;
  auto parsed = parse_json(raw.substr(*pos, close - *pos + 1));
  if (!parsed || !parsed->is_array()) return std::nullopt;
  // One element of another type rejects the whole list.
  for (const Json& e : *parsed) {
    if (!e.is_string()) return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace

std::optional<Json> recover_cursor_payload(std::string_view raw, const std::string& log) {
  // Each opening bracket is tried in turn, nested ones too, so leading noise or a broken outer
  // wrapper does not hide an intact object.
  for (std::size_t i = raw.find_first_of("{["); i != std::string_view::npos; i = raw.find_first_of("{[", i + 1)) {
    const auto end = value_end(raw, i);
    if (!end) continue;
    auto v = parse_json(raw.substr(i, *end - i));
    // The member has to sit at the object's own top level, which keeps unrelated JSON in the same
    // input from being accepted.
    if (v && v->is_object() && v->contains("cursor_version")) {
      append_log(log, "[cursor] using fallback parser for Cursor JSON payload");
      return std::move(*v);
    }
  }
  if (!contains_cursor_version(raw)) return std::nullopt;
  Json payload = Json::object();
  for (const char* key : {"conversation_id", "generation_id", "model", "status", "session_id", "hook_event_name",
                          "cursor_version", "user_email", "transcript_path", "cwd"}) {
    // A field that cannot be read is simply absent from the result.
    if (auto s = string_field(raw, key)) payload[key] = std::move(*s);
  }
  for (const char* key : {"loop_count", "input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens"}) {
    if (auto n = number_field(raw, key)) payload[key] = *n;
  }
  if (auto roots = string_array_field(raw, "workspace_roots")) payload["workspace_roots"] = std::move(*roots);
  // Without both of these the fragments are not accepted as a Cursor event, and the caller reports
  // the parse error.
  if (!payload.contains("cursor_version") || !payload.contains("hook_event_name")) return std::nullopt;
  append_log(log, "[cursor] using field fallback parser for invalid Cursor JSON payload");
  return payload;
}

Result<Json> read_payload(std::string_view raw, std::string_view source, const std::string& log) {
  const std::string_view cleaned = clean_input(raw);
  // Empty input counts as an empty payload, not as an error.
  if (cleaned.empty()) return Json::object();
  auto parsed = parse_json(cleaned);
  if (parsed) return parsed;
  std::optional<Json> recovered;
  // Recovery works on the raw text and does its own search for brackets, so it does not depend on
  // the cleaning.
  if (source == "cursor" || contains_cursor_version(raw)) recovered = recover_cursor_payload(raw, log);
  // Reports the first strict parse error; its line and column count from the start of the cleaned
  // text.
  if (!recovered) return fail(std::move(parsed.error()));
  return std::move(*recovered);
}

Json state_body(std::string_view source, std::string_view event, const Json& payload, const std::string& log,
                const OptText& nt_tmux_session) {
  const std::string tag = "[" + std::string(source) + "] ";
  // Needed early because last_user_message takes the canonical name; for Cline it may still be
  // replaced below.
  std::string canonical = normalize_event(source, event, payload);
  const OptText last_assistant = last_assistant_message(source, payload);
  const OptText last_user = last_user_message(source, canonical, payload, log);
  append_log(log, tag + "STATE stdin keys: " + joined_keys(payload));
  // Logs "MISSING" if none of these three keys gives a string, even when the body below finds a
  // `taskId`.
  append_log(log, tag + "STATE session_id=" +
                      first_string_of_keys(payload, {"session_id", "conversation_id", "sessionId"}).value_or("MISSING"));
  if (const Json* m = member(payload, "last_assistant_message"); m && m->is_string())
    append_log(log, tag + "last_assistant_message (first 200): " + first_chars(m->get_ref<const std::string&>(), 200));
  if (last_user) append_log(log, tag + "last_user_message (first 200): " + first_chars(*last_user, 200));

  // value() throws on anything but an object, hence the test.
  Json tool_input = payload.is_object() ? payload.value("tool_input", Json()) : Json();
  OptText tool_name = first_string_of_keys(payload, {"tool_name", "toolName"});
  if (source == "cline") {
    // Name, input and event are moved in as defaults and must be taken back from the result before
    // they are used again.
    auto cline = extract_cline_tool(payload, event, std::move(canonical), std::move(tool_name), std::move(tool_input));
    tool_name = std::move(cline.tool_name);
    tool_input = std::move(cline.tool_input);
    canonical = std::move(cline.event);
  }
  // Used only when no tool input was found so far, and ahead of normalize_tool_input, so that
  // lists inside `toolArgs` are decoded too.
  if (const Json* args_member = member(payload, "toolArgs"); tool_input.is_null() && args_member)
    tool_input = parse_tool_args(*args_member);
  tool_input = normalize_tool_input(std::move(tool_input));

  const OptText transcript = resolve_transcript(source, payload);
  append_log(log, tag + "STATE transcript_path=" + transcript.value_or("null"));

  // A missing text becomes JSON null, so the body keeps the same set of members for every event.
  const auto opt = [](const OptText& t) { return t ? Json(*t) : Json(); };
  return Json{
      {"cwd", opt(project_path(payload))},
      {"event", canonical},
      {"hook_version", kHookVersion},
      {"last_assistant_message", opt(last_assistant)},
      {"last_user_message", opt(last_user)},
      {"nt_tmux_session", opt(nt_tmux_session)},
      {"pid", 0},
      {"session_id", opt(first_string_of_keys(payload, {"session_id", "conversation_id", "sessionId", "taskId"}))},
      {"source", source},
      {"tool_input", tool_input},
      {"tool_name", opt(tool_name)},
      {"tool_use_id", tool_use_id(payload, std::nullopt)},
      {"transcript_path", opt(transcript)},
      {"turn_id", opt(first_string_of_keys(payload, {"turn_id", "turnId"}))},
  };
}

}  // namespace nimbet::hook
