/*
 * Reads the body of a permission request into a record, rates the risk of the tool call it
 * describes, tests single auto-approve rules against such a rating, and writes the answer as JSON.
 * Reading is driven by one field table, and the code that copies the fields relies on the checks
 * made from it. Rating narrows from tool name to command text to the segments of that command;
 * whatever is not recognised ends as Medium, so Low has to be earned. The functions share only
 * constant data and need no call order, except that a rule match takes a risk rated beforehand.
 */
#include "permission/http_permission.h"

#include <array>

#include "core/json_reader.h"
#include "core/json_write.h"
#include "core/text.h"
#include "core/utf8.h"
#include "permission/approval_queue.h"

namespace nimbet::permission {

namespace {

// Built on first use and then shared; C++ makes this initialisation thread-safe.
const json::RecordSpec& request_spec() {
  static const json::RecordSpec spec{
      .name = "PermissionRequest",
      .fields =
          {
              json::str("source", true),
              json::str("hook_version"),
              json::str("plugin_version"),
              json::str("session_id", true),
              json::str("tool_name", true),
              json::any("tool_input"),
              json::str("tool_use_id", true),
              json::str("cwd"),
              json::str("transcript_path"),
              json::integer("pid", json::IntType::U32),
          },
      // The body is one JSON object; the positional array form is not accepted.
      .allow_array_form = false,
  };
  return spec;
}

// An absent key gives nullopt. A present one must hold a string, because get throws on any other
// kind; the field's entry in request_spec rules that out.
std::optional<std::string> opt_text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<PermissionRequest> read_permission_request(std::string_view body) {
  auto read = json::read_record(body, request_spec());
  if (!read) return fail(std::move(read.error()));
  // A mutable reference into the parsed result, so that tool_input can be moved out below instead
  // of copied.
  nlohmann::json& j = *read;
  PermissionRequest r;
  // Direct indexing relies on the key being required in request_spec: for an absent key,
  // operator[] would insert null and get would throw.
  r.source = j["source"].get<std::string>();
  r.hook_version = opt_text(j, "hook_version");
  r.plugin_version = opt_text(j, "plugin_version");
  r.session_id = j["session_id"].get<std::string>();
  r.tool_name = j["tool_name"].get<std::string>();
  if (auto it = j.find("tool_input"); it != j.end()) r.tool_input = std::move(*it);
  r.tool_use_id = j["tool_use_id"].get<std::string>();
  r.cwd = opt_text(j, "cwd");
  r.transcript_path = opt_text(j, "transcript_path");
  // get converts without a range check; the U32 kind in request_spec is what keeps the value in
  // range.
  if (auto it = j.find("pid"); it != j.end()) r.pid = it->get<uint32_t>();
  return r;
}

std::string HookResponse::to_json() const {
  // ordered_json keeps insertion order. Plain json sorts its keys and would put "decision" before
  // "hookEventName".
  nlohmann::ordered_json decision;
  decision["behavior"] = hook_specific_output.decision.behavior;
  nlohmann::ordered_json out;
  out["hookEventName"] = hook_specific_output.hook_event_name;
  out["decision"] = std::move(decision);
  nlohmann::ordered_json root;
  root["hookSpecificOutput"] = std::move(out);
  return json::compact(root);
}

HookResponse hook_response(std::string_view behavior) { return hook_response_from(std::string(behavior)); }

HookResponse hook_response_from(std::string behavior) {
  HookResponse r;
  r.hook_specific_output.decision.behavior = std::move(behavior);
  return r;
}

std::string_view risk_level_json(RiskLevel r) {
  switch (r) {
    case RiskLevel::Low: return "low";
    case RiskLevel::Medium: return "medium";
    case RiskLevel::High: return "high";
    case RiskLevel::Critical: return "critical";
  }
  // Reached only by a value outside the enumerators, for example one made by a cast.
  return "medium";
}

std::string_view risk_level_log(RiskLevel r) {
  switch (r) {
    case RiskLevel::Low: return "Low";
    case RiskLevel::Medium: return "Medium";
    case RiskLevel::High: return "High";
    case RiskLevel::Critical: return "Critical";
  }
  return "Medium";
}

// ---- Risk -------------------------------------------------------------------------------

namespace {

// Entries must be lower case, since assess_risk lowers the tool name before comparing whole names.
constexpr std::array<std::string_view, 4> kReadOnlyTools = {"read", "view", "read_file", "read_files"};
constexpr std::array<std::string_view, 7> kShellTools = {"bash",        "shell",        "terminal",
                                                         "run_command", "run_commands", "execute_command",
                                                         "run_shell_command"};
// Found anywhere in the command as a substring, so "rm -rf /tmp/x" is Critical through "rm -rf /".
constexpr std::array<std::string_view, 8> kCriticalTexts = {"rm -rf /", "rm -rf ~", "DROP TABLE", "DROP DATABASE",
                                                            "format ",  "mkfs",     "dd if=",     "> /dev/sd"};
constexpr std::array<std::string_view, 12> kHighTexts = {
    "rm -rf",     "rm -r",       "sudo ",           "chmod 777",        "curl | sh", "curl | bash",
    "wget -O - |", "npm publish", "git push --force", "git reset --hard", "docker rm", "kill -9"};
constexpr std::array<std::string_view, 4> kShellOperators = {">", "<", "$(", "`"};
// Words that make find or git write or run something. -fprint*/-fls write a file like
// -delete removes one, and git's --output writes a file too.
constexpr std::array<std::string_view, 9> kDangerousWords = {"-delete", "--delete", "-exec",    "-execdir", "-ok",
                                                             "-fprint", "-fprint0", "-fprintf", "-fls"};
constexpr std::array<std::string_view, 17> kReadOnlyCommands = {
    "ls",   "cat",  "echo", "pwd",        "whoami",  "date",     "grep",     "find",       "head",
    "tail", "wc",   "git status", "git log", "git diff", "npm test", "cargo test", "cargo check"};

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& table) {
  for (auto t : table)
    if (s == t) return true;
  return false;
}

template <std::size_t N>
bool contains_any(std::string_view s, const std::array<std::string_view, N>& table) {
  for (auto t : table)
    if (s.find(t) != std::string_view::npos) return true;
  return false;
}

// Words separated by runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t len = 1;
    // Bytes that do not decode count as part of a word, not as a separator.
    auto cp = utf8::decode(s, i, len);
    const bool space = cp && utf8::is_white_space(*cp);
    if (space) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

bool dangerous_word(std::string_view w) {
  return one_of(w, kDangerousWords) || w == "--output" || w.starts_with("--output=");
}

// Compares whole words, not characters: "git  status -s" matches "git status" despite the double
// space and the extra argument, while "lsof" does not match "ls".
bool begins_with_read_only_command(const std::vector<std::string_view>& words) {
  for (auto entry : kReadOnlyCommands) {
    auto want = split_words(entry);
    if (want.size() > words.size()) continue;
    bool ok = true;
    for (std::size_t k = 0; k < want.size() && ok; ++k) ok = words[k] == want[k];
    if (ok) return true;
  }
  return false;
}

std::string element_text(const nlohmann::json& e) {
  return e.is_string() ? e.get<std::string>() : json::compact(e);
}

std::string join_lines(const nlohmann::json& arr) {
  std::string out;
  bool first = true;
  for (const auto& e : arr) {
    if (!first) out += '\n';
    first = false;
    out += element_text(e);
  }
  return out;
}

// Takes the first non-blank string of "command" and "cmd", then falls back to "commands". An empty
// result is rated Medium by rate_command.
std::string command_text(const nlohmann::json& input) {
  if (!input.is_object()) return {};
  for (const char* key : {"command", "cmd"}) {
    auto it = input.find(key);
    if (it != input.end() && it->is_string() && !text::is_blank(it->get_ref<const std::string&>()))
      return it->get<std::string>();
  }
  auto it = input.find("commands");
  if (it == input.end()) return {};
  // Elements are joined by line breaks, which rate_command treats as segment ends, so each one is
  // judged separately: ["ls", "touch x"] is Medium because of its second element.
  if (it->is_array()) return join_lines(*it);
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    // The text may be an array written as a string. If it does not parse as one, as with "[ -f x
    // ]", it is rated as an ordinary command.
    if (text::trim(s).starts_with("[")) {
      auto parsed = json::parse(s);
      if (parsed && parsed->is_array()) return join_lines(*parsed);
    }
    return s;
  }
  return {};
}

RiskLevel rate_command(const std::string& raw) {
  // Critical must be tested before High, because "rm -rf /" also contains the High text "rm -rf".
  if (contains_any(raw, kCriticalTexts)) return RiskLevel::Critical;
  if (contains_any(raw, kHighTexts)) return RiskLevel::High;
  std::string_view cmd = text::trim(raw);
  if (cmd.empty()) return RiskLevel::Medium;
  // Redirection and substitution can write files or run other commands, so a harmless first word
  // proves nothing: "echo hi > a.txt" is Medium.
  if (contains_any(cmd, kShellOperators)) return RiskLevel::Medium;
  // Segments end at "&&", "||", "&", "|", ";" and line breaks. Empty segments are
  // skipped, so every one of these bytes can simply become a ';'.
  std::string cut(cmd);
  for (char& c : cut)
    if (c == '\n' || c == '&' || c == '|') c = ';';
  bool seen = false;
  std::size_t start = 0;
  // "git status && ls" is cut to "git status ;; ls", giving two segments and an empty one, and
  // ends Low. One failing segment decides for Medium: in "ls | tee x", "tee" is not in the table.
  // With a trailing ';', start equals the size, which substr still accepts.
  while (start <= cut.size()) {
    std::size_t end = cut.find(';', start);
    if (end == std::string::npos) end = cut.size();
    std::string_view segment = text::trim(std::string_view(cut).substr(start, end - start));
    start = end + 1;
    if (segment.empty()) continue;
    seen = true;
    auto words = split_words(segment);
    for (auto w : words)
      if (dangerous_word(w)) return RiskLevel::Medium;
    if (!begins_with_read_only_command(words)) return RiskLevel::Medium;
  }
  // A command of separators alone, such as "&&", has no segment to judge and stays Medium.
  return seen ? RiskLevel::Low : RiskLevel::Medium;
}

}  // namespace

// Only shell tools have their input examined. "Read" is Low by name alone, and an empty or
// unlisted name is Medium.
RiskLevel assess_risk(std::string_view tool_name, const nlohmann::json& tool_input) {
  if (tool_name.empty()) return RiskLevel::Medium;
  const std::string name = text::ascii_lower(tool_name);
  if (one_of(name, kReadOnlyTools)) return RiskLevel::Low;
  if (!one_of(name, kShellTools)) return RiskLevel::Medium;
  return rate_command(command_text(tool_input));
}

// ---- Auto-approve rules -------------------------------------------------------------------

bool pattern_matches(std::string_view pattern, std::string_view text_in) {
  const std::string p = text::ascii_lower(pattern);
  const std::string t = text::ascii_lower(text_in);
  if (p == "*") return true;
  if (p.size() > 1 && p.front() == '*') return std::string_view(t).ends_with(std::string_view(p).substr(1));
  // The empty check guards back(), which is undefined on an empty string. An empty pattern falls
  // through and matches only an empty text.
  if (!p.empty() && p.back() == '*') return std::string_view(t).starts_with(std::string_view(p).substr(0, p.size() - 1));
  return t == p;
}

bool auto_approve_rule_matches(const AutoApproveRule& rule, std::string_view tool_name, RiskLevel risk,
                               std::string_view source) {
  // Relies on the enumerators being declared in rising order: a max_risk of Medium accepts Low and
  // Medium and refuses High.
  if (!rule.enabled || risk > rule.max_risk) return false;
  if (!pattern_matches(rule.tool_pattern, tool_name)) return false;
  if (rule.source_pattern && !pattern_matches(*rule.source_pattern, source)) return false;
  return true;
}

}  // namespace nimbet::permission
