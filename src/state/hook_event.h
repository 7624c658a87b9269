// The body of POST /state: one hook event of an agent tool, as it arrived.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json_reader.h"

namespace nimbet::state {

struct RawHookEvent {
  std::string source;
  std::optional<std::string> hook_version;
  std::optional<std::string> plugin_version;
  std::string event;
  std::optional<std::string> session_id;
  std::optional<std::string> tool_name;
  std::optional<nlohmann::json> tool_input;  // never holds null
  std::optional<std::string> last_assistant_message;
  std::optional<std::string> last_user_message;
  std::optional<std::string> turn_id;
  std::optional<std::string> cwd;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> transcript_path;
  std::optional<uint32_t> pid;
  std::optional<std::string> nt_tmux_session;
};

// The record's schema for the strict reader (fields in declaration order).
const json::RecordSpec& raw_hook_event_spec();

// Reads one whole request body; all or nothing.
Result<RawHookEvent> parse_state_body(std::string_view body);

// Builds the record from a value the strict reader produced with raw_hook_event_spec().
RawHookEvent raw_hook_event_from_json(const nlohmann::json& v);

}  // namespace nimbet::state
