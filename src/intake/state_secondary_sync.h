// The secondary path of POST /state: an event whose source is not the primary session's
// leaves the desktop display alone (no state:change, no activity line, no emit ring) but
// still reaches the history and the phone, flagged as secondary.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "intake/http_state.h"
#include "http/json_body.h"
#include "state/hook_event.h"
#include "state/state_engine.h"
#include "state/state_transcript.h"

namespace nimbet::intake {

// The last part of a secondary push key: "turn:<turn_id>" at a turn start,
// "user:<last_user_message_id>", "latest" without transcript text, else
// "transcript:<turn_id>" ("unknown" for an absent turn id).
std::string secondary_turn_label(const state::RawHookEvent& event, const state::TranscriptFacts& facts);

// Always 200 with an empty body.
boost::asio::awaitable<http::Reply> sync_secondary_session(std::shared_ptr<AppState> state, const state::RawHookEvent& event,
                                                     state::SessionState global,
                                                     const std::optional<std::string>& primary_source);

}  // namespace nimbet::intake
