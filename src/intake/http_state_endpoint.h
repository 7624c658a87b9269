// POST /state: the one place where a hook event changes the desktop. post_state drops
// repeats, feeds the session table, binds the terminal, settles moot approvals, and then
// either updates the windows, the activity log and the phone (the primary session's
// source) or only the phone and the history (any other source). The reply is always 200:
// empty, or {"status":"deduped"} for a duplicate.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "intake/http_state.h"
#include "http/json_body.h"
#include "state/hook_event.h"
#include "state/state_transcript.h"

namespace nimbet::intake {

boost::asio::awaitable<http::Reply> post_state(std::shared_ptr<AppState> state, state::RawHookEvent event);

// The route handler: the body was already read into the event by the server.
boost::asio::awaitable<http::Reply> handle_state_request(std::shared_ptr<AppState> state, state::RawHookEvent event);

// What the primary path computed before the phone push.
struct PrimaryPush {
  std::string state_text;
  std::string source;  // copy of the event's source
  std::string tool_text;
  std::optional<std::string> cwd;
  state::TranscriptTail tail;
  std::string detail_text;
  bool reply_seen = false;
  // The global state `state_text` names, to order the push among the others that tell one.
  std::optional<state::GlobalState> global;
};

// The phone push of the primary path: the full payload as the session's keyframe, and a
// push thinned of what the phone already got for the session.
boost::asio::awaitable<void> push_primary_state(std::shared_ptr<AppState> state, const state::RawHookEvent& event,
                                                const PrimaryPush& values);

}  // namespace nimbet::intake
