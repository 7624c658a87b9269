#include "app/activity_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "core/json_write.h"
#include "core/text.h"

namespace nimbet::app {

namespace {

std::string local_timestamp(int64_t wall_ms) {
  const std::time_t secs = static_cast<std::time_t>(wall_ms / 1000 - (wall_ms % 1000 < 0 ? 1 : 0));
  const int ms = static_cast<int>(((wall_ms % 1000) + 1000) % 1000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  if (ms != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", ms);
    out += frac;
  }
  const long off = tm.tm_gmtoff;
  char zone[40];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  return out + zone;
}

std::string entry_line(const LogEntry& e) {
  nlohmann::ordered_json j;
  j["timestamp"] = e.timestamp;
  j["level"] = e.level;
  j["source"] = e.source;
  j["message"] = text::lossy(e.message);
  return json::compact(j) + "\n";
}

const json::RecordSpec& entry_spec() {
  static const json::RecordSpec spec{"LogEntry",
                                     {json::str("timestamp", true), json::str("level", true),
                                      json::str("source", true), json::str("message", true)}};
  return spec;
}

}  // namespace

void append_log_entry(LogStore& store, const LogEntry& entry) {
  try {
    const std::string line = entry_line(entry);
    std::lock_guard lk(store.mutex());
    std::error_code ec;
    const auto size = std::filesystem::file_size(store.path(), ec);
    if (!ec && size >= kActivityLogRotateBytes) {
      std::filesystem::rename(store.path(), store.path().string() + ".old", ec);
    }
    const int fd = ::open(store.path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
    ::close(fd);
  } catch (...) {
  }
}

LogEntry make_log_entry(const AppHandle& app, std::string_view level, std::string_view source,
                        std::string_view message) {
  return LogEntry{local_timestamp(app.clock().wall_ms()), std::string(level), std::string(source),
                  std::string(message)};
}

void push_log_entry(const AppHandle& app, const LogEntry& entry) {
  if (auto store = app.try_state<LogStore>()) append_log_entry(*store, entry);
}

void push_log(const AppHandle& app, std::string_view level, std::string_view source, std::string_view message) {
  const LogEntry entry = make_log_entry(app, level, source, message);
  nlohmann::ordered_json payload;
  payload["timestamp"] = entry.timestamp;
  payload["level"] = entry.level;
  payload["source"] = entry.source;
  payload["message"] = text::lossy(entry.message);
  app.events().emit_text_to("panel", "log:entry", json::compact(payload));
  push_log_entry(app, entry);
}

std::vector<LogEntry> read_log_history(LogStore& store, uint64_t offset, uint64_t count) {
  std::vector<std::string> lines;
  {
    std::lock_guard lk(store.mutex());
    std::ifstream in(store.path(), std::ios::binary);
    if (!in) return {};
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
    }
  }
  const uint64_t n = lines.size();
  if (offset >= n) return {};
  const uint64_t end = n - offset;
  const uint64_t start = count >= end ? 0 : end - count;
  std::vector<LogEntry> out;
  for (uint64_t i = end; i-- > start;) {
    auto v = json::read_record(lines[i], entry_spec());
    if (!v) continue;
    out.push_back(LogEntry{(*v)["timestamp"], (*v)["level"], (*v)["source"], (*v)["message"]});
  }
  return out;
}

}  // namespace nimbet::app
