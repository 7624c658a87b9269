/*
 * Decides whether a state change is shown and in which order the windows hear of it. The emit ring
 * holds back displays with the same state, source, tool and message, unless a user message is
 * present. StateChangeOrder then compares sequence numbers, so a handler that was overtaken cannot
 * send an older state after a newer one.
 */
#include "intake/state_live_payload.h"

#include "core/json_write.h"
#include "core/log.h"

namespace nimbet::intake {

std::string emit_ring_key(std::string_view state_text, std::string_view source, std::string_view tool_text,
                          std::string_view msg) {
  std::string key;
  key.reserve(state_text.size() + source.size() + tool_text.size() + msg.size() + 3);
  key.append(state_text).append("|").append(source).append("|").append(tool_text).append("|").append(msg);
  return key;
}

bool has_user_message(const state::TranscriptFacts& facts) {
  return facts.last_user_message.has_value() ||
         (facts.transcript_message_role.has_value() && *facts.transcript_message_role == "user");
}

EmitRing::Decision EmitRing::check(const std::string& key, bool user_message, Clock::Mono now) {
  std::lock_guard lk(mu_);
  std::erase_if(ring_, [&](const auto& entry) {
    const auto age = entry.second > now ? Clock::Mono::duration::zero() : now - entry.second;
    // The age is cut to whole seconds before the comparison. The whole ring is scanned because
    // handlers may add entries slightly out of time order.
    return std::chrono::duration_cast<std::chrono::seconds>(age) >= kEmitRingWindow;
  });
  for (const auto& entry : ring_) {
    // A repeat does not renew the entry's time, so the window runs from the first display.
    if (entry.first == key) return user_message ? Decision::ShowDespiteRepeat : Decision::Skip;
  }
  ring_.emplace_back(key, now);
  if (ring_.size() > kEmitRingCapacity) ring_.pop_front();
  return Decision::Show;
}

std::vector<std::string> EmitRing::keys() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& entry : ring_) out.push_back(entry.first);
  return out;
}

bool emit_ring_allows(EmitRing& ring, std::string_view state_text, std::string_view source,
                      std::string_view tool_text, const state::TranscriptTail& tail, Clock::Mono now) {
  const std::string key = emit_ring_key(state_text, source, tool_text, tail.msg);
  switch (ring.check(key, has_user_message(tail.facts), now)) {
    case EmitRing::Decision::Show:
      return true;
    case EmitRing::Decision::ShowDespiteRepeat:
      log::get("app_lib::state_live_payload")
          ->info(
              "[CHAIN] post_state: keep emit despite ring dedup because user transcript message is present state={} "
              "source={} role={}",
              state_text, source, tail.facts.transcript_message_role.value_or(""));
      return true;
    case EmitRing::Decision::Skip:
      break;
  }
  log::get("app_lib::state_live_payload")
      ->info("[CHAIN] post_state: skip emit (ring dedup) state={} source={} tool={} detail_len={}", state_text, source,
             tool_text, tail.msg.size());
  return false;
}

StateChangeOrder::Told StateChangeOrder::emit(EventSink& sink, const state::StateEngine& engine,
                                              state::GlobalState read, nlohmann::json payload) {
  Told out;
  // Read before taking the lock, so that no two locks are held at once: a state computed
  // after this read reaches the lock later, with the emit of its own handler.
  const state::GlobalState now = engine.global_state_seq();
  {
    std::lock_guard lk(mu_);
    // Suppose 5 was told last. A handler that read 7 while the engine is now at 9 tells 9. Another
    // that read 8 then finds 9 already told and is turned away with that state, which its phone
    // push uses.
    if (now.seq > told_.seq) {
      told_ = now;  // newer than anything told, whoever computed it
    } else if (read.seq < told_.seq) {
      return {false, told_};
    }
    out = {true, told_};
    if (payload.is_object()) payload["state"] = state::json_name(told_.state);
    outbox_.push_back(json::compact(payload));
    // One handler at a time writes. The others leave their line in the outbox and return, so lines
    // reach the sink in the order they were queued, without the lock being held during the write.
    if (writing_) return out;
    writing_ = true;
  }
  for (;;) {
    std::string line;
    {
      std::lock_guard lk(mu_);
      if (outbox_.empty()) {
        writing_ = false;
        break;
      }
      line = std::move(outbox_.front());
      outbox_.pop_front();
    }
    // An exception leaving this loop would keep writing_ set, and later lines would pile up in the
    // outbox unsent.
    try {
      sink.emit_text("state:change", std::move(line));
    } catch (...) {
      // A window that cannot take the event changes nothing for the caller.
    }
  }
  return out;
}

}  // namespace nimbet::intake
