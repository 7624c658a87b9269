/*
 * Turns each JSON payload into compact text and passes it to a sink's virtual methods, so sinks
 * handle text alone. The stream sink writes it as one line, the recording sink appends it to a
 * list; each guards its output with its own mutex.
 */
#include "core/event_sink.h"

#include "core/json_write.h"

namespace nimbet {

void EventSink::emit(std::string_view event, const nlohmann::json& payload) {
  emit_text(event, json::compact(payload));
}
void EventSink::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  emit_text(event, json::compact(payload));
}
void EventSink::emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) {
  emit_text_to(window, event, json::compact(payload));
}

void StreamEventSink::write_line(std::string_view event, const std::string& payload, std::string_view window) {
  // The payload is spliced in as it stands, so it must already be valid JSON on one line; event
  // and window are quoted here.
  std::string line = "{\"event\":" + json::quote(std::string(event)) + ",\"payload\":" + payload;
  // An empty window means unaddressed, so the field is left out.
  if (!window.empty()) line += ",\"window\":" + json::quote(std::string(window));
  line += "}\n";
  // The line is built before locking; the flush lets a reader on a pipe see the event at once.
  std::lock_guard lk(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

void StreamEventSink::emit_text(std::string_view event, std::string payload_json) {
  write_line(event, payload_json, {});
}
void StreamEventSink::emit_text_to(std::string_view window, std::string_view event, std::string payload_json) {
  write_line(event, payload_json, window);
}

void RecordingEventSink::emit_text(std::string_view event, std::string payload_json) {
  std::lock_guard lk(mu_);
  events_.push_back({"", std::string(event), std::move(payload_json)});
}
void RecordingEventSink::emit_text_to(std::string_view window, std::string_view event, std::string payload_json) {
  std::lock_guard lk(mu_);
  events_.push_back({std::string(window), std::string(event), std::move(payload_json)});
}
// Returns a copy, so the caller can walk it while other threads emit.
std::vector<RecordingEventSink::Event> RecordingEventSink::events() const {
  std::lock_guard lk(mu_);
  return events_;
}
std::vector<RecordingEventSink::Event> RecordingEventSink::named(std::string_view name) const {
  std::lock_guard lk(mu_);
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}
void RecordingEventSink::clear() {
  std::lock_guard lk(mu_);
  events_.clear();
}

}  // namespace nimbet
