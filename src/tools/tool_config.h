// The user's per-tool settings (approval timeout, timeout action, badge), their file
// tool_configs.json in the application data folder, and the canonical tool id of any tool
// or source name.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/permission_wait.h"

namespace nimbet::tools {

// What an expired approval answers. Written "deny", "allow", "pass_to_client";
// pass_to_client is answered as the behavior "passthrough".
enum class TimeoutAction { Deny, Allow, PassToClient };

std::string_view timeout_action_name(TimeoutAction a);
std::optional<TimeoutAction> parse_timeout_action(std::string_view s);
// The hook behavior a timeout answers with: "deny", "allow" or "passthrough".
std::string_view timeout_action_behavior(TimeoutAction a);

struct ToolDisplayConfig {
  std::string color;
  std::string abbreviation;
  bool operator==(const ToolDisplayConfig&) const = default;
};

struct ToolAdvancedConfig {
  uint64_t timeout_seconds = 10;
  TimeoutAction timeout_action = TimeoutAction::Deny;
  ToolDisplayConfig display;
  bool operator==(const ToolAdvancedConfig&) const = default;
};

struct AllToolConfigs {
  // Keyed by tool id as saved (canonical ids, plus any key a caller saved under).
  std::map<std::string, ToolAdvancedConfig> tools;
  bool operator==(const AllToolConfigs&) const = default;
};

// Lower-cases the name (full Unicode mapping) and maps it to one of the 17 tool ids;
// an unknown name comes back lower-cased.
std::string canonical_tool_id(std::string_view name);

// The badge lookup: the abbreviation of the tool that `name` maps to, or "" (never fails).
std::string tool_display_abbreviation(const AllToolConfigs& configs, std::string_view name);

// min(timeout_seconds, 590): every duration or deadline made from a tool's timeout. The
// longest wait in the queue stays below the hook program's own wait of 600 s, so the tool's
// timeout action reaches the hook (see core/permission_wait.h).
uint64_t effective_timeout(uint64_t timeout_seconds);

// The defaults: every tool of the tool table with 10 s, "deny" and its default badge.
std::map<std::string, ToolAdvancedConfig> default_tool_display();

// <application data folder>/tool_configs.json.
std::filesystem::path tool_configs_path();
std::filesystem::path tool_configs_path(const std::filesystem::path& data_dir);

// Strict reading, for the file and for a command argument alike: members in any order,
// unknown members skipped, a repeated member an error, a record also as the array of its
// values; timeout_action as its text or {"<value>":null}. Errors end with the position.
Result<ToolAdvancedConfig> read_tool_advanced_config(std::string_view json_text);
// The same reading as a JSON value (timeout_action as its text), for readers that hand JSON
// on, such as the command bridge's argument decoding; and the record from such a value.
Result<nlohmann::json> read_tool_advanced_config_value(std::string_view json_text);
Result<ToolAdvancedConfig> tool_advanced_config_from_value(const nlohmann::json& value);
// The whole file's form {"tools":{...}}; only white space may follow it. No defaults added.
Result<AllToolConfigs> read_all_tool_configs(std::string_view json_text);

// Compact {"tools":{...}}, record members in the order timeout_seconds, timeout_action,
// display {color, abbreviation}.
std::string tool_configs_json(const AllToolConfigs& configs);
// The file form: the same, two-space indent, no final newline.
std::string tool_configs_pretty(const AllToolConfigs& configs);

// One reading of the file.
struct ToolConfigsFile {
  enum class Outcome {
    Missing,     // no file: defaults
    Blank,       // empty or only white space: defaults
    Loaded,      // read; tools the file lacks got their defaults
    Unreadable,  // exists but could not be read: defaults
    Broken,      // not UTF-8 or rejected by the reader: defaults
  };
  Outcome outcome = Outcome::Missing;
  AllToolConfigs configs;
  std::string error;  // Unreadable, Broken: why (a reader error carries line and column)
  std::string bytes;  // Broken: the file's bytes as read
};
ToolConfigsFile read_tool_configs_file(const std::filesystem::path& file);

// The configuration from the file, defaults where it is missing, unreadable or broken, and
// tools it lacks filled with their defaults. Quiet: neither logs nor touches the file.
AllToolConfigs load_tool_configs();
AllToolConfigs load_tool_configs(const std::filesystem::path& file);

// Writes the file form whole and atomically (creating the folder); the error names the file.
Status save_tool_configs(const AllToolConfigs& configs);
Status save_tool_configs(const std::filesystem::path& file, const AllToolConfigs& configs);

// Where a broken tool_configs.json is kept before anything overwrites it.
std::filesystem::path broken_copy_path(const std::filesystem::path& file);

// Puts one tool's timeout action into the approval queue's per-tool table
// (ApprovalQueue::set_tool_timeout_action); it takes the queue's lock itself.
using SetToolTimeoutAction = std::function<void(std::string tool_id, TimeoutAction action)>;

// The shared copy of the tool configurations: one per program, registered by the setup step
// and held by the HTTP handlers. `mu` is the configuration lock; it comes before the
// approval queue's lock.
class ToolConfigStore {
 public:
  ToolConfigStore(std::filesystem::path file, AllToolConfigs configs);

  // Start-up load. A missing or blank file gives the defaults silently. A broken or
  // unreadable one gives the defaults with a warning (target "tool_config") naming the file
  // and the reason; a broken one is first copied byte for byte to "<file>.bad". When that
  // copy fails, the next save tries again and fails without writing if it fails again.
  static std::shared_ptr<ToolConfigStore> load_at_start(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }

  // A copy of the whole map, taken under the lock.
  AllToolConfigs snapshot() const;
  // The badge of the tool that `name` maps to, looked up under the lock.
  std::string abbreviation(std::string_view name) const;
  // The settings of the tool that `name` maps to, looked up under the lock.
  std::optional<ToolAdvancedConfig> config_for(std::string_view name) const;

  // Runs `f` on the map under the configuration lock, for a read that must see one state of
  // it; `f` may take the approval queue's lock (which comes after this one), nothing else.
  template <class F>
  decltype(auto) with_configs(F&& f) const {
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(std::as_const(configs_));
  }

  // Start-up copy: under the configuration lock, every entry's action to the queue.
  void copy_timeout_actions(const SetToolTimeoutAction& set_action) const;

  // Stores `config` under `tool` exactly as given. The new map is written first; only when
  // the write succeeded is it swapped in and the action handed to the queue (configuration
  // lock, then the queue's). On error nothing has changed.
  Status save(const std::string& tool, const ToolAdvancedConfig& config, const SetToolTimeoutAction& set_action);

 private:
  mutable std::mutex mu_;  // the configuration lock: short sections only
  std::mutex save_mu_;     // one save at a time, held across its file writes
  const std::filesystem::path file_;
  AllToolConfigs configs_;                      // guarded by mu_
  std::optional<std::string> pending_broken_;   // guarded by save_mu_: bytes not yet kept
};

}  // namespace nimbet::tools
