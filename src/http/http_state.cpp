/*
 * Builds two short strings from one hook event, purely from the arguments and without shared
 * state.
 */
#include "http/http_state.h"

namespace nimbet::http {

std::string state_detail_text(std::string_view state, std::string_view tool, std::string_view message) {
  if (!tool.empty() && !message.empty()) return std::string(tool) + " " + std::string(message);
  if (!tool.empty()) return std::string(tool);
  if (!message.empty()) return std::string(message);
  return std::string(state);
}

std::string state_turn_label(const state::RawHookEvent& event, const state::TranscriptTail& tail,
                             bool transcript_repeat, bool prompt_repeat) {
  const state::TranscriptFacts& facts = tail.facts;
  // Tested before the repeat flags, so a turn start keeps its turn key even when the prompt
  // repeats.
  if (facts.turn_start) return "turn:" + event.turn_id.value_or("unknown");
  if (prompt_repeat) {
    // A repeated prompt with a new transcript message takes that message's id; otherwise "latest"
    // lets successive pushes share one key.
    if (!transcript_repeat && facts.transcript_message_id) return "transcript:" + *facts.transcript_message_id;
    return "latest";
  }
  if (facts.last_user_message_id) return "user:" + *facts.last_user_message_id;
  return "latest";
}

}  // namespace nimbet::http
