// Readers of agent payloads and transcript discovery. Readers never fail: a missing member
// or one of another type only means "not found", and the next place of a fixed list is tried.
#pragma once
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bin/nimbet_hook/runtime.h"

namespace nimbet::hook {

using OptText = std::optional<std::string>;

// Member of an object (null members are found); nothing for non-objects.
const Json* member(const Json& v, std::string_view key);
// RFC 6901 pointer; nothing when it leads through a missing member or out of range.
const Json* pointer(const Json& v, std::string_view ptr);

// A string unchanged, a number or boolean as its JSON text; null, arrays, objects: none.
OptText value_as_string(const Json& v);
OptText value_as_string(const Json* v);
// The first key whose value has a text form.
OptText first_string_of_keys(const Json& payload, std::initializer_list<std::string_view> keys);

// Message content: a trimmed non-blank string, or the trimmed non-blank item texts of an
// array joined with "\n".
OptText content_text(const Json* v);

// Runs of non-white-space joined by one blank; over 180 characters cut to 180 and "…".
std::string flatten_preview(std::string_view s);

// Compact JSON with keys in byte order.
std::string value_to_text(const Json& v);

// Each element's text (strings as they are, others as compact JSON), blank ones dropped.
std::vector<std::string> element_texts(const Json& array);

// The payload's own tool-use id from the first place with a text form; without one, the id
// derived from session, turn, tool and input when a tool name is given, else null.
Json tool_use_id(const Json& payload, const std::optional<std::string>& tool_name);
// "session:turn:tool:hash" with a SipHash-1-3 over the four parts.
std::string derived_tool_use_id(const Json& payload, std::string_view tool_name);
// SipHash-1-3, both keys zero, of `bytes` followed by one 0xFF byte.
uint64_t siphash13_str(std::string_view bytes);

OptText path_from_value(const Json* v);
OptText project_path(const Json& payload);

// Writes exactly one log line telling where the text was found (or that it was not).
OptText last_user_message(std::string_view source, std::string_view event, const Json& payload,
                          const std::string& log_path);
OptText last_assistant_message(std::string_view source, const Json& payload);

// Member names in the payload's order joined with ", " (empty for non-objects).
std::string joined_keys(const Json& payload);

// The session transcript: the payload's own transcript_path / transcriptPath, else the
// tool's folder layout under the home folder (kiro, kimi, cline, reasonix).
OptText resolve_transcript(std::string_view source, const Json& payload);
OptText resolve_transcript_in(const std::string& home, std::string_view source, const Json& payload);

// A session id usable as one path component: not empty, ".", "..", and free of "/", "\"
// and NUL.
bool is_plain_component(std::string_view id);

// Path and modification time of a Reasonix session file ("*.jsonl", not "*.events.jsonl").
std::optional<std::pair<std::string, std::filesystem::file_time_type>> is_session_jsonl(
    const std::filesystem::directory_entry& entry);

}  // namespace nimbet::hook
