// The phone state payload: one JSON object per hook event forwarded to the phone, carrying
// the display state, the tool at work, the latest prompt and reply, and counters. Keys are
// written in ascending byte order; texts are copied as they are (never trimmed or cut).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "state/hook_event.h"
#include "state/state_transcript.h"

namespace nimbet::state {

// An event on the pipeline's primary path.
struct PhoneStateInput {
  std::string src_abbr;        // the tool's display abbreviation, "" when none
  const RawHookEvent& event;   // source, session_id and turn_id are read
  std::string state;           // lower-case display state
  std::string tool;            // "" when the event names none
  std::string src;
  TranscriptFacts transcript;
  std::optional<std::string> msg;
  std::optional<std::string> msg_kind;      // "assistant" or "tool"
  std::optional<std::string> tool_command;  // absent when it equals msg
  uint64_t pending_approvals = 0;
  std::optional<std::string> cwd;
  int64_t ts = 0;  // wall ms when the pipeline handled the event
};

// An event of another source than the primary session's (the source is the event's).
struct SecondaryStateInput {
  std::string src_abbr;
  const RawHookEvent& event;
  std::string state;
  std::string tool;
  TranscriptFacts transcript;
  uint64_t pending_approvals = 0;
  std::optional<std::string> cwd;
  int64_t ts = 0;
};

// Keys cmd, cwd, last_user_message, last_user_message_id, msg, msg_kind, pending_approvals,
// session_id, src, src_abbr, state, tool_command, transcript_message_id,
// transcript_message_role, transcript_message_text, ts, turn_id, turn_start.
// Absent texts are null; cmd is null for an empty tool. A Cursor prompt whose id is a
// "hook-user:" id goes out as nulls (the hook's own Cursor prompts may be garbled).
nlohmann::json build_state_payload(PhoneStateInput input);
// The same keys without tool_command, msg and msg_kind null, src the event's source, and
// "secondary": true.
nlohmann::json build_secondary_state_payload(const SecondaryStateInput& input);

// What the terminal bridge knows of a controllable session: "controllable": true, the
// profile's "superseded_session_id" when it has the key (null included), and its
// "slash_commands" when asked for. A payload that is not an object is left alone.
void add_profile_keys(nlohmann::json& payload, const nlohmann::json& profile, bool with_slash_commands);

}  // namespace nimbet::state
