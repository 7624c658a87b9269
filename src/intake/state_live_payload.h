// The emit ring of the /state pipeline: a display (state, source, tool, message) shown less
// than 5 s ago is not shown again, unless the event carries a user prompt or a user
// transcript message. At most 16 recent displays are remembered.
#pragma once
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/event_sink.h"
#include "state/state_engine.h"
#include "state/state_transcript.h"

namespace nimbet::intake {

inline constexpr std::chrono::seconds kEmitRingWindow{5};
inline constexpr std::size_t kEmitRingCapacity = 16;

// "{state}|{source}|{tool}|{msg}"
std::string emit_ring_key(std::string_view state_text, std::string_view source, std::string_view tool_text,
                          std::string_view msg);

// True when the facts carry a user prompt or a transcript message whose role is "user".
bool has_user_message(const state::TranscriptFacts& facts);

class EmitRing {
 public:
  enum class Decision { Show, Skip, ShowDespiteRepeat };
  // Under one hold of the lock: drops displays 5 s old or older, then looks the key up.
  // Found: Skip, or ShowDespiteRepeat (ring unchanged) when a user message is present.
  // Not found: appended, the oldest dropped beyond 16.
  Decision check(const std::string& key, bool user_message, Clock::Mono now);
  std::vector<std::string> keys() const;  // oldest first

 private:
  mutable std::mutex mu_;
  std::deque<std::pair<std::string, Clock::Mono>> ring_;
};

// The ring step with its log lines (target "app_lib::state_live_payload"): true to show.
bool emit_ring_allows(EmitRing& ring, std::string_view state_text, std::string_view source,
                      std::string_view tool_text, const state::TranscriptTail& tail, Clock::Mono now);

// Puts the `state:change` events that tell the engine's global state in the engine's order.
// A handler reads the global state, works on (transcript, link test), then emits: two at
// once reach their emits in either order. At its emit a handler's event goes out with the
// newest global state not yet told, or with the one told last when its own read is that
// one; it stays in when a newer state went out already. Events go out in the order of these
// decisions, and no lock is held while the sink writes.
class StateChangeOrder {
 public:
  struct Told {
    bool emitted = false;
    state::GlobalState state;  // what the event carried, or the newer state that stopped it
  };
  Told emit(EventSink& sink, const state::StateEngine& engine, state::GlobalState read, nlohmann::json payload);

 private:
  std::mutex mu_;
  state::GlobalState told_;
  std::deque<std::string> outbox_;  // decided, not yet written
  bool writing_ = false;            // a caller is writing the outbox out
};

}  // namespace nimbet::intake
