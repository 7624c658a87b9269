/*
 * Turns tool settings into JSON and back, maps free-form tool names to ids, and keeps a shared
 * copy of the settings. Text passes a schema-checked read into a JSON value and then becomes typed
 * records; saving goes through ordered JSON to an atomic write. A file that cannot be used still
 * yields a full set of defaults, with an outcome telling why. If a broken file could not be copied
 * aside at start, the store holds its bytes and writes them out before a save may replace the
 * file. One mutex serializes saves; a second guards the map.
 */
#include "tools/tool_config.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json_reader.h"
#include "core/json_write.h"
#include "core/log.h"
#include "platform/paths.h"
#include "core/text.h"
#include "core/unicode_case.h"
#include "core/utf8.h"
#include "tools/tool_profiles.h"

namespace nimbet::tools {

namespace fs = std::filesystem;
namespace nj = nimbet::json;

std::string_view timeout_action_name(TimeoutAction a) {
  switch (a) {
    case TimeoutAction::Deny: return "deny";
    case TimeoutAction::Allow: return "allow";
    case TimeoutAction::PassToClient: return "pass_to_client";
  }
  return "deny";
}

std::optional<TimeoutAction> parse_timeout_action(std::string_view s) {
  if (s == "deny") return TimeoutAction::Deny;
  if (s == "allow") return TimeoutAction::Allow;
  if (s == "pass_to_client") return TimeoutAction::PassToClient;
  return std::nullopt;
}

std::string_view timeout_action_behavior(TimeoutAction a) {
  switch (a) {
    case TimeoutAction::Deny: return "deny";
    case TimeoutAction::Allow: return "allow";
    case TimeoutAction::PassToClient: return "passthrough";
  }
  return "deny";
}

std::string canonical_tool_id(std::string_view name) {
  const std::string lower = text::unicode_lower(name);
  static constexpr std::array<std::string_view, 14> kContains = {
      "claude", "codex", "cursor", "gemini", "codebuddy", "workbuddy", "qoder",
      "reasonix", "cline", "copilot", "kiro", "kimi", "kilo", "opencode",
  };
  // The first id in list order that occurs anywhere in the name wins: "Claude Code" gives
  // "claude", and "kilo opencode" gives "kilo", which stands before "opencode".
  for (std::string_view id : kContains) {
    if (lower.find(id) != std::string::npos) return std::string(id);
  }
  // "pi" must be the whole name or part of "pi agent", since two letters turn up inside other
  // words: "api" stays "api".
  if (lower == "pi" || lower.find("pi agent") != std::string::npos) return "pi";
  if (lower.find("openclaw") != std::string::npos) return "openclaw";
  if (lower.find("hermes") != std::string::npos) return "hermes";
  return lower;
}

std::string tool_display_abbreviation(const AllToolConfigs& configs, std::string_view name) {
  auto it = configs.tools.find(canonical_tool_id(name));
  return it == configs.tools.end() ? std::string() : it->second.display.abbreviation;
}

uint64_t effective_timeout(uint64_t timeout_seconds) {
  return std::min(timeout_seconds, permission_wait::max_queue_timeout_secs());
}

std::map<std::string, ToolAdvancedConfig> default_tool_display() {
  std::map<std::string, ToolAdvancedConfig> out;
  for (const ToolInfo& t : tool_table()) {
    out.emplace(std::string(t.id),
                ToolAdvancedConfig{.timeout_seconds = 10,
                                   .timeout_action = TimeoutAction::Deny,
                                   .display = {std::string(t.color), std::string(t.abbreviation)}});
  }
  return out;
}

fs::path tool_configs_path(const fs::path& data_dir) { return data_dir / "tool_configs.json"; }
fs::path tool_configs_path() { return tool_configs_path(paths::app_data_dir()); }

fs::path broken_copy_path(const fs::path& file) {
  fs::path out = file;
  // Appends to the file name itself, where "/" would add a path component: tool_configs.json
  // becomes tool_configs.json.bad in the same folder.
  out += ".bad";
  return out;
}

// ---- reading ----

namespace {

constexpr std::string_view kActionChoices = "expected one of `deny`, `allow`, `pass_to_client`";

std::string describe(const nj::Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  // The unsigned test comes first because is_number_integer is true for unsigned values too, and a
  // value above the int64_t maximum would come out wrong through get<int64_t>.
  if (v.is_number_unsigned()) return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
  if (v.is_number_integer()) return "integer `" + std::to_string(v.get<int64_t>()) + "`";
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  if (v.is_string()) return "string " + text::debug_quoted(v.get<std::string>());
  if (v.is_array()) return "sequence";
  return "map";
}

// "deny", or {"deny":null}; the result is the value's text.
std::expected<nj::Json, std::string> convert_action(nj::Json v) {
  auto unknown = [](const std::string& s) {
    return std::unexpected("unknown variant `" + s + "`, " + std::string(kActionChoices));
  };
  if (v.is_string()) {
    const auto s = v.get<std::string>();
    if (!parse_timeout_action(s)) return unknown(s);
    return v;
  }
  if (v.is_object()) {
    if (v.size() != 1) {
      return std::unexpected("invalid value: map with " + std::to_string(v.size()) +
                             " members, expected a map with one member, one of `deny`, `allow`, `pass_to_client`");
    }
    // Named iterator: a structured binding to *items().begin() would outlive the iterator.
    const auto member = v.begin();
    const std::string key = member.key();
    const nj::Json& inner = member.value();
    if (!parse_timeout_action(key)) return unknown(key);
    if (!inner.is_null()) {
      return std::unexpected("invalid type: " + describe(inner) + " in variant `" + key +
                             "`, expected null; the variants are `deny`, `allow`, `pass_to_client`");
    }
    // Both spellings leave as plain text, so {"deny":null} becomes "deny" and later steps handle a
    // string alone.
    return nj::Json(key);
  }
  return std::unexpected("invalid type: " + describe(v) + ", " + std::string(kActionChoices));
}

const nj::RecordSpec& display_schema() {
  static const nj::RecordSpec schema{"ToolDisplayConfig", {nj::str("color", true), nj::str("abbreviation", true)}};
  return schema;
}

const nj::RecordSpec& advanced_schema() {
  static const nj::RecordSpec schema{
      "ToolAdvancedConfig",
      {nj::integer("timeout_seconds", nj::IntType::U64, true),
       nj::FieldSpec{.name = "timeout_action", .kind = nj::Kind::Any, .required = true, .convert = convert_action},
       nj::record("display", display_schema(), true)}};
  return schema;
}

const nj::RecordSpec& all_schema() {
  static const nj::FieldSpec entry = nj::record("", advanced_schema(), true);
  static const nj::RecordSpec schema{"AllToolConfigs", {nj::map("tools", entry, true)}};
  return schema;
}

}  // namespace

// Checks each member itself, so a value that did not come from the schema reader is refused here
// rather than throwing in get. The pointers refer into `j`, and null stands for a missing member.
Result<ToolAdvancedConfig> tool_advanced_config_from_value(const nlohmann::json& j) {
  auto member = [](const nlohmann::json& o, const char* key) -> const nlohmann::json* {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
  };
  const auto* secs = member(j, "timeout_seconds");
  const auto* action = member(j, "timeout_action");
  const auto* display = member(j, "display");
  const auto* color = display ? member(*display, "color") : nullptr;
  const auto* abbr = display ? member(*display, "abbreviation") : nullptr;
  std::optional<TimeoutAction> parsed;
  if (action && action->is_string()) parsed = parse_timeout_action(action->get_ref<const std::string&>());
  // The number must be stored as unsigned: -1 and 10.5 fail, and so does a json built from the
  // plain int 10, while 10 parsed from text passes. An unknown action leaves `parsed` empty and
  // fails too.
  if (!secs || !secs->is_number_unsigned() || !parsed || !color || !color->is_string() || !abbr ||
      !abbr->is_string()) {
    return fail("invalid tool configuration: " + nj::compact(j));
  }
  return ToolAdvancedConfig{secs->get<uint64_t>(), *parsed, {color->get<std::string>(), abbr->get<std::string>()}};
}

namespace {

// ordered_json keeps the order of assignment, so these statements fix the member order in the
// file; plain json would sort the names and put display first.
nlohmann::ordered_json record_json(const ToolAdvancedConfig& c) {
  nlohmann::ordered_json display = nlohmann::ordered_json::object();
  display["color"] = c.display.color;
  display["abbreviation"] = c.display.abbreviation;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["timeout_seconds"] = c.timeout_seconds;
  out["timeout_action"] = timeout_action_name(c.timeout_action);
  out["display"] = std::move(display);
  return out;
}

nlohmann::ordered_json all_json(const AllToolConfigs& configs) {
  nlohmann::ordered_json tools = nlohmann::ordered_json::object();
  for (const auto& [id, c] : configs.tools) tools[id] = record_json(c);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["tools"] = std::move(tools);
  return out;
}

bool is_json_blank(std::string_view s) {
  // The four characters JSON counts as white space. An empty string finds nothing either and is
  // blank.
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// "... at line L column C" of the first byte that is not UTF-8, or nothing when all are.
std::optional<std::string> utf8_error(std::string_view s) {
  std::size_t line = 1, column = 0, pos = 0;
  while (pos < s.size()) {
    std::size_t len = 0;
    if (!utf8::decode(s, pos, len)) {
      return "invalid UTF-8 at line " + std::to_string(line) + " column " + std::to_string(column + 1);
    }
    if (s[pos] == '\n') {
      ++line;
      column = 0;
    } else {
      column += len;
    }
    pos += len;
  }
  return std::nullopt;
}

AllToolConfigs with_defaults(AllToolConfigs configs) {
  // try_emplace leaves an existing key alone, so saved settings win and only absent tools are
  // filled in. Keys outside the tool table stay in the map.
  for (auto& [id, c] : default_tool_display()) configs.tools.try_emplace(id, std::move(c));
  return configs;
}

}  // namespace

Result<nlohmann::json> read_tool_advanced_config_value(std::string_view json_text) {
  auto r = nj::read_record(json_text, advanced_schema());
  if (!r) return fail(r.error());
  return std::move(*r);
}

Result<ToolAdvancedConfig> read_tool_advanced_config(std::string_view json_text) {
  auto r = read_tool_advanced_config_value(json_text);
  if (!r) return fail(r.error());
  return tool_advanced_config_from_value(*r);
}

Result<AllToolConfigs> read_all_tool_configs(std::string_view json_text) {
  auto r = nj::read_record(json_text, all_schema());
  if (!r) return fail(r.error());
  AllToolConfigs out;
  for (const auto& [id, entry] : (*r)["tools"].items()) {
    auto c = tool_advanced_config_from_value(entry);
    if (!c) return fail(c.error());
    out.tools[id] = std::move(*c);
  }
  return out;
}

std::string tool_configs_json(const AllToolConfigs& configs) { return nj::compact(all_json(configs)); }
std::string tool_configs_pretty(const AllToolConfigs& configs) { return nj::pretty(all_json(configs)); }

ToolConfigsFile read_tool_configs_file(const fs::path& file) {
  ToolConfigsFile out;
  // Set before any check, so every early return below hands out usable settings.
  out.configs.tools = default_tool_display();
  std::error_code ec;
  // The error_code form does not throw on a failed lookup. status follows links, so a dangling
  // link counts as missing; other failures, such as a denied folder, fall through to read_file,
  // whose error gives the reason.
  const auto st = fs::status(file, ec);
  if (st.type() == fs::file_type::not_found) return out;
  auto bytes = files::read_file(file);
  if (!bytes) {
    out.outcome = ToolConfigsFile::Outcome::Unreadable;
    out.error = bytes.error();
    return out;
  }
  // Checked ahead of the JSON reader so that the error names the position of the bad byte. The
  // bytes go along with the Broken outcome for a copy of the file.
  if (auto bad = utf8_error(*bytes)) {
    out.outcome = ToolConfigsFile::Outcome::Broken;
    out.error = *bad;
    out.bytes = std::move(*bytes);
    return out;
  }
  if (is_json_blank(*bytes)) {
    out.outcome = ToolConfigsFile::Outcome::Blank;
    return out;
  }
  auto parsed = read_all_tool_configs(*bytes);
  if (!parsed) {
    out.outcome = ToolConfigsFile::Outcome::Broken;
    out.error = parsed.error();
    out.bytes = std::move(*bytes);
    return out;
  }
  out.outcome = ToolConfigsFile::Outcome::Loaded;
  // The reader adds no defaults, so a file with just "claude" gets the other 16 tools here.
  out.configs = with_defaults(std::move(*parsed));
  return out;
}

AllToolConfigs load_tool_configs(const fs::path& file) { return read_tool_configs_file(file).configs; }
AllToolConfigs load_tool_configs() { return load_tool_configs(tool_configs_path()); }

Status save_tool_configs(const fs::path& file, const AllToolConfigs& configs) {
  // A folder that cannot be made shows up as the write's own error.
  if (file.has_parent_path()) (void)files::ensure_dir(file.parent_path());
  if (auto st = files::write_atomic(file, tool_configs_pretty(configs)); !st) {
    return fail("save " + file.string() + ": " + st.error());
  }
  return {};
}

Status save_tool_configs(const AllToolConfigs& configs) { return save_tool_configs(tool_configs_path(), configs); }

// ---- the shared copy ----

namespace {

Status keep_broken_copy(const fs::path& file, std::string_view bytes) {
  const fs::path bad = broken_copy_path(file);
  if (auto st = files::write_atomic(bad, bytes); !st) {
    return fail("keep unreadable " + file.string() + " as " + bad.string() + ": " + st.error());
  }
  return {};
}

}  // namespace

ToolConfigStore::ToolConfigStore(fs::path file, AllToolConfigs configs)
    : file_(std::move(file)), configs_(std::move(configs)) {}

std::shared_ptr<ToolConfigStore> ToolConfigStore::load_at_start(fs::path file) {
  auto logger = log::get("tool_config");
  ToolConfigsFile read = read_tool_configs_file(file);
  auto store = std::make_shared<ToolConfigStore>(file, std::move(read.configs));
  using Outcome = ToolConfigsFile::Outcome;
  if (read.outcome == Outcome::Unreadable) {
    logger->warn("tool configuration {} could not be read, using the defaults: {}", file.string(), read.error);
  } else if (read.outcome == Outcome::Broken) {
    logger->warn("tool configuration {} is invalid, using the defaults: {}", file.string(), read.error);
    if (auto st = keep_broken_copy(file, read.bytes); st) {
      logger->info("kept the invalid tool configuration as {}", broken_copy_path(file).string());
    } else {
      logger->warn("{}; the next save tries again", st.error());
      // Hands the bytes to the first save. No lock is needed, as no other thread can reach the
      // store before it is returned.
      store->pending_broken_ = std::move(read.bytes);
    }
  }
  return store;
}

AllToolConfigs ToolConfigStore::snapshot() const {
  std::lock_guard lk(mu_);
  // The returned copy is made before the lock is released, so it shows one state of the map and
  // later saves do not alter it.
  return configs_;
}

std::string ToolConfigStore::abbreviation(std::string_view name) const {
  const std::string id = canonical_tool_id(name);
  std::lock_guard lk(mu_);
  auto it = configs_.tools.find(id);
  return it == configs_.tools.end() ? std::string() : it->second.display.abbreviation;
}

std::optional<ToolAdvancedConfig> ToolConfigStore::config_for(std::string_view name) const {
  const std::string id = canonical_tool_id(name);
  std::lock_guard lk(mu_);
  auto it = configs_.tools.find(id);
  if (it == configs_.tools.end()) return std::nullopt;
  return it->second;
}

void ToolConfigStore::copy_timeout_actions(const SetToolTimeoutAction& set_action) const {
  std::lock_guard lk(mu_);
  // The callback runs with mu_ held and may take the queue's lock, so it must not call back into
  // this store: mu_ is not recursive. It must also be callable, as an empty std::function throws.
  for (const auto& [id, c] : configs_.tools) set_action(id, c.timeout_action);
}

Status ToolConfigStore::save(const std::string& tool, const ToolAdvancedConfig& config,
                             const SetToolTimeoutAction& set_action) {
  // Held to the end, across both file writes, while mu_ is taken just for the copy and the swap;
  // readers therefore do not wait for the disk.
  std::lock_guard save_lock(save_mu_);
  // The user's broken file is still in place at this point and the write below would replace it.
  // If the copy fails again, the save stops here and the bytes stay for another try.
  if (pending_broken_) {
    if (auto st = keep_broken_copy(file_, *pending_broken_); !st) return st;
    log::get("tool_config")->info("kept the invalid tool configuration as {}", broken_copy_path(file_).string());
    pending_broken_.reset();
  }
  // Only saves change the map, and they run one at a time: this copy stays current.
  AllToolConfigs next = snapshot();
  // The key is not mapped, while lookups are: settings saved under "Claude Code" are not found by
  // config_for, which looks for "claude". Callers should pass the canonical id.
  next.tools[tool] = config;
  if (auto st = save_tool_configs(file_, next); !st) return st;
  std::lock_guard lk(mu_);
  configs_ = std::move(next);
  // mu_ is still held, so the new map and the queue's action change as one step for anyone who
  // takes this lock. The action comes from `config`, since `next` has been moved from. An empty
  // callback is allowed here.
  if (set_action) set_action(tool, config.timeout_action);
  return {};
}

}  // namespace nimbet::tools
