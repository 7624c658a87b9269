// Events for the windows (state:change, approval:update, runtime:status, ...).
// The core emits through this interface and never knows the windows: the GUI forwards
// to the pages, --headless prints one JSON line per event on standard output.
#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbet {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload_json` is the payload as compact JSON text.
  virtual void emit_text(std::string_view event, std::string payload_json) = 0;
  // Addressed to one window ("panel", "mini").
  virtual void emit_text_to(std::string_view window, std::string_view event, std::string payload_json) = 0;

  void emit(std::string_view event, const nlohmann::json& payload);
  void emit(std::string_view event, const nlohmann::ordered_json& payload);
  void emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload);
};

// One line per event on a stream: {"event":"<name>","payload":<payload>}, plus
// "window":"<w>" for an addressed event. Lines of concurrent emits never interleave.
class StreamEventSink final : public EventSink {
 public:
  explicit StreamEventSink(std::FILE* out) : out_(out) {}
  void emit_text(std::string_view event, std::string payload_json) override;
  void emit_text_to(std::string_view window, std::string_view event, std::string payload_json) override;

 private:
  void write_line(std::string_view event, const std::string& payload, std::string_view window);
  std::mutex mu_;
  std::FILE* out_;
};

// Keeps every event, for tests.
class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::string window;  // "" for every window
    std::string name;
    std::string payload;  // compact JSON text
    nlohmann::json json() const { return nlohmann::json::parse(payload); }
  };
  void emit_text(std::string_view event, std::string payload_json) override;
  void emit_text_to(std::string_view window, std::string_view event, std::string payload_json) override;
  std::vector<Event> events() const;
  std::vector<Event> named(std::string_view name) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace nimbet
