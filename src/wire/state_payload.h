// Reading and rewriting a state payload (the JSON object that describes one agent session to
// the phone, compact, followed by a line feed). Every operation takes the text and never
// fails: a text that is not exactly one valid JSON value gives a neutral answer.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace nimbet::wire {

// 0 none, 1 approval or prompt (any non-null `prompt` wins), 2 done, 3 error.
uint8_t push_class_of_state(std::string_view payload);

// The member when the payload is an object and the member a JSON string; else none.
std::optional<std::string> payload_session_id(std::string_view payload);
std::optional<std::string> payload_state(std::string_view payload);
// Only JSON true is secondary.
bool payload_is_secondary(std::string_view payload);

// An object gets `secondary` set; any valid value is written compact with keys ascending,
// plus "\n". Text that is not JSON comes back unchanged, without a line feed.
std::string state_secondary_flag(std::string_view payload, bool secondary);
// An object gets the three transcript members set to null, written as above; anything else
// comes back unchanged (a valid non-object gains the line feed).
std::string state_transcript_fields(std::string_view payload);

// FNV-1a 64 of the compact, key-sorted payload without its volatile members (ts, cmd, msg,
// msg_kind, src_abbr, turn_start, turn_id, pending_approvals); of the raw bytes when the
// text is not JSON.
uint64_t keyframe_fingerprint(std::string_view payload);

// What storing a keyframe needs, from one reading of the text: the same answers as
// payload_session_id, payload_state, payload_is_secondary and keyframe_fingerprint.
struct KeyframeFacts {
  std::optional<std::string> session_id;
  std::optional<std::string> state;
  bool secondary = false;
  uint64_t fingerprint = 0;
};
KeyframeFacts keyframe_facts(std::string_view payload);
// The same answers for `text` written from `payload` (compact, as json::compact writes it),
// read from the value instead of parsing the text again. `payload` is left as it was.
KeyframeFacts keyframe_facts(nlohmann::json& payload, std::string_view text);

}  // namespace nimbet::wire
