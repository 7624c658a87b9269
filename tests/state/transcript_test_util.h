// Helpers for the transcript tests: fixture texts, printable results, bytes read.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "state/state_transcript.h"
#include "state/state_transcript_formats.h"

namespace nimbet::state {

inline void PrintTo(const TranscriptMessage& m, std::ostream* os) {
  *os << "{id=\"" << m.id << "\" role=\"" << m.role << "\" text=\"" << m.text << "\"}";
}
inline void PrintTo(const TranscriptReply& r, std::ostream* os) {
  *os << "{id=\"" << r.id << "\" text=\"" << r.text << "\"}";
}

}  // namespace nimbet::state

namespace nimbet::test {

// JSON Lines: each line followed by a line feed.
inline std::string jsonl(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

inline std::optional<state::TranscriptMessage> msg(std::string role, std::string id, std::string text) {
  return state::TranscriptMessage{std::move(id), std::move(role), std::move(text)};
}

inline std::optional<state::TranscriptReply> reply(std::string id, std::string text) {
  return state::TranscriptReply{std::move(id), std::move(text)};
}

// Bytes this process has read through read(2) and friends, from /proc/self/io. The read of
// /proc/self/io itself is counted after the value is produced: `own` gives its size so two
// calls can be subtracted exactly.
struct ReadCounter {
  static std::optional<uint64_t> rchar(std::size_t* own = nullptr) {
    const int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buf[n] = 0;
    if (own) *own = static_cast<std::size_t>(n);
    const std::string_view s(buf, static_cast<std::size_t>(n));
    const auto at = s.find("rchar: ");
    if (at == std::string_view::npos) return std::nullopt;
    return std::strtoull(buf + at + 7, nullptr, 10);
  }

  ReadCounter() { start_ = rchar(&own_); }
  bool available() const { return start_.has_value(); }
  // Bytes read since construction, not counting the counter's own reads.
  uint64_t bytes() const {
    auto now = rchar();
    return *now - *start_ - own_;
  }

 private:
  std::optional<uint64_t> start_;
  std::size_t own_ = 0;
};

}  // namespace nimbet::test
