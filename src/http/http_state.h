// Shared pieces of the /state handlers.
#pragma once
#include <string>
#include <string_view>

#include "state/hook_event.h"
#include "state/state_transcript.h"

namespace nimbet::http {

// The one-line detail of an event for the activity log and the phone push queue: "<tool>
// <message>", the tool or the message alone when the other is empty, else the state.
// Nothing is trimmed: a text of blanks is not empty.
std::string state_detail_text(std::string_view state, std::string_view tool, std::string_view message);

// The last component of a phone push key, so that pushes of one turn or message replace each
// other while a new prompt or reply gets a key of its own: "turn:<turn_id or unknown>" at a
// turn start; with a prompt repeat "transcript:<id>" (no transcript repeat) or "latest";
// without, "user:<id>" or "latest".
std::string state_turn_label(const state::RawHookEvent& event, const state::TranscriptTail& tail,
                             bool transcript_repeat, bool prompt_repeat);

}  // namespace nimbet::http
