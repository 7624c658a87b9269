// What is known about each agent tool independently of the user's settings: the tool
// table (id, display name, default badge) and the terminal profiles (control keys and the
// slash commands the phone offers). Constant data and pure functions: any thread may call
// them without a lock.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbet::tools {

struct ToolInfo {
  std::string_view id;            // "claude"
  std::string_view display_name;  // "Claude Code"
  std::string_view color;         // default badge colour, "#d97757"
  std::string_view abbreviation;  // default badge text, "CC"
};

// The 17 supported tools, in their fixed order.
std::span<const ToolInfo> tool_table();

// One slash command the phone offers for a tool.
struct SlashCommandEntry {
  std::string name;         // as typed into the tool, "/clear"
  std::string description;  // shown on the phone next to the command
  std::string icon;         // icon name the phone app draws
  bool send_immediately = false;  // sent the moment it is picked (else the user adds text)
  bool opens_picker = false;      // opens a selection list in the tool's terminal

  bool operator==(const SlashCommandEntry&) const = default;
};

// Terminal profile: one record each for claude, codex and opencode, one default record.
struct ToolProfile {
  std::string cancel_keys;      // interrupts the agent (Ctrl-C)
  std::string clear_line_keys;  // erases the input line (Ctrl-U)
  std::vector<SlashCommandEntry> slash_commands;

  // Control keys by position: 0 cancel_keys, 1 clear_line_keys; nothing for any other.
  std::optional<std::string_view> control_keys(std::size_t position) const;
};

// The profile of the tool that `name` maps to (canonical_tool_id); a static record.
const ToolProfile& tool_profile(std::string_view name);

// {"slash_commands":[{"name","description","send_immediately","opens_picker","icon"}, ...]}
nlohmann::ordered_json slash_commands_json(std::string_view name);

// Each entry as an object with the five members in the order above, all always present.
std::vector<nlohmann::ordered_json> write_slash_command_entries(std::span<const SlashCommandEntry> entries);

// The reverse, lenient: a member that is missing or of another type reads as "" or false,
// an element that is not an object as an empty entry. Anything but an array gives none.
std::vector<SlashCommandEntry> read_slash_command_entries(const nlohmann::json& array);

}  // namespace nimbet::tools
