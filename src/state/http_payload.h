// Digests of what an agent tool sent: short display texts out of a hook event's tool input,
// the working directory of an event, and the trace line of a phone state payload.
// Lengths count characters, never bytes; cut texts end in "…".
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nimbet::state {

class StateEngine;

inline constexpr std::size_t kSummaryMaxChars = 80;
inline constexpr std::size_t kShellPreviewMaxChars = 200;

// More than three "/"-separated parts: the last two joined by "/"; else unchanged.
std::string short_path(std::string_view path);
// The text up to its first line feed (a carriage return before it goes too), cut to `max`
// characters plus "…".
std::string first_line_truncated(std::string_view text, std::size_t max);
// The first non-blank path of a value (file_path, filePath, path, notebook_path of an object;
// elements of an array; a string, or the JSON it holds).
std::string tool_input_path(const nlohmann::json& value);
// command, then cmd (non-blank strings), then commands (a string, a JSON array text or an array,
// elements joined by line feeds); else "".
std::string tool_input_command(const nlohmann::json& input);
// One-line summary of a tool call for display; "" without an input.
std::string summarize_tool_input(std::string_view tool_name, const std::optional<nlohmann::json>& tool_input);
// First line of the command of a shell tool, cut to 200 characters; "" for other tools.
std::string shell_command_preview(std::string_view tool_name, const std::optional<nlohmann::json>& tool_input);
// Whether the transcript of this source is read at all (exact, case-sensitive).
bool source_has_transcript(std::string_view source);

// The event's cwd when non-blank (trimmed); else the stored cwd of the session with that key;
// else that of the newest session of the source; else the primary session's cwd.
// Takes the engine's lock itself: never call it with the table lock held.
std::optional<std::string> resolve_session_cwd(const StateEngine& engine, std::string_view source,
                                               const std::optional<std::string>& session_id,
                                               const std::optional<std::string>& cwd);

// The trace line of a phone state payload; only lengths of message texts enter it.
std::string device_event_trace_text(std::string_view tag, const nlohmann::json& payload);
// Logs device_event_trace_text at info level (target "app_lib::http_payload").
void trace_device_event(std::string_view tag, const nlohmann::json& payload);

}  // namespace nimbet::state
