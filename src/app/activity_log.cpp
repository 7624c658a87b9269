#include "app/activity_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/json_reader.h"
#include "core/json_write.h"
#include "core/rfc3339.h"
#include "core/utf8.h"

namespace nimbet::app {

namespace {

const json::RecordSpec& entry_spec() {
  static const json::RecordSpec spec{"LogEntry",
                                     {json::str("timestamp", true), json::str("level", true),
                                      json::str("source", true), json::str("message", true)},
                                     /*allow_array_form=*/false};
  return spec;
}

std::mutex g_slot_mu;
std::shared_ptr<LogStore> g_slot;

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Lines of a file from the last to the first. A line ends at a line feed; the text after
// the last line feed is a line when it is not empty.
class ReverseLines {
 public:
  explicit ReverseLines(int fd) : fd_(fd) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || st.st_size == 0) {
      done_ = true;
      return;
    }
    start_ = st.st_size;
    // Drop the final line feed: it ends the last line, it does not start a new one.
    char last = 0;
    if (::pread(fd_, &last, 1, start_ - 1) == 1 && last == '\n') {
      --start_;
    }
  }

  // False at the top of the file or on a read error (the read then ends).
  bool next(std::string& line) {
    while (!done_) {
      const auto lf = buf_.rfind('\n');
      if (lf != std::string::npos) {
        line.assign(buf_, lf + 1);
        buf_.resize(lf);
        return true;
      }
      if (start_ == 0) {
        done_ = true;
        line = std::move(buf_);  // the first line of the file
        return true;
      }
      if (!fill()) {
        done_ = true;
        return false;
      }
    }
    return false;
  }

 private:
  bool fill() {
    const off_t want = std::min<off_t>(start_, block_);
    std::string chunk(static_cast<std::size_t>(want), '\0');
    off_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd_, chunk.data() + got, static_cast<std::size_t>(want - got), start_ - want + got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += n;
    }
    start_ -= want;
    buf_.insert(0, chunk);
    if (block_ < (1 << 20)) block_ *= 2;  // long lines: fewer, larger reads
    return true;
  }

  int fd_;
  off_t start_ = 0;  // file offset of buf_'s first byte
  off_t block_ = 64 * 1024;
  std::string buf_;
  bool done_ = false;
};

}  // namespace

nlohmann::ordered_json log_entry_json(const LogEntry& e) {
  nlohmann::ordered_json j;
  j["timestamp"] = utf8::lossy(e.timestamp);
  j["level"] = utf8::lossy(e.level);
  j["source"] = utf8::lossy(e.source);
  j["message"] = utf8::lossy(e.message);
  return j;
}

std::optional<LogEntry> parse_log_line(std::string_view line) {
  auto v = json::read_record(line, entry_spec());
  if (!v) return std::nullopt;
  return LogEntry{(*v)["timestamp"].get<std::string>(), (*v)["level"].get<std::string>(),
                  (*v)["source"].get<std::string>(), (*v)["message"].get<std::string>()};
}

std::filesystem::path LogStore::old_path() const {
  auto p = path_;
  p.replace_extension("log.old");
  return p;
}

std::shared_ptr<LogStore> open_log_store(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  return std::make_shared<LogStore>(data_dir / "app.log");
}

LogStore::~LogStore() {
  if (fd_ >= 0) ::close(fd_);
}

void append_log_entry(LogStore& store, const LogEntry& entry) {
  try {
    append_log_text(store, json::compact(log_entry_json(entry)));
  } catch (...) {
    // An entry that cannot be built is lost; the caller never notices.
  }
}

void append_log_text(LogStore& store, std::string_view compact_entry) {
  try {
    std::string line;
    line.reserve(compact_entry.size() + 1);
    line.append(compact_entry).push_back('\n');
    std::lock_guard lk(store.mutex());
    struct stat st {};
    const bool named = ::stat(store.path().c_str(), &st) == 0;
    if (named && static_cast<uint64_t>(st.st_size) >= kActivityLogRotateBytes) {
      const auto old = store.old_path();
      ::unlink(old.c_str());
      ::rename(store.path().c_str(), old.c_str());
    }
    const bool same_file = named && static_cast<uint64_t>(st.st_size) < kActivityLogRotateBytes &&
                           static_cast<uint64_t>(st.st_dev) == store.dev_ &&
                           static_cast<uint64_t>(st.st_ino) == store.ino_;
    if (store.fd_ >= 0 && !same_file) {
      ::close(store.fd_);
      store.fd_ = -1;
    }
    if (store.fd_ < 0) {
      const int fd = ::open(store.path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0) return;
      struct stat opened {};
      if (::fstat(fd, &opened) != 0) {
        ::close(fd);
        return;
      }
      store.fd_ = fd;
      store.dev_ = static_cast<uint64_t>(opened.st_dev);
      store.ino_ = static_cast<uint64_t>(opened.st_ino);
    }
    // One write per line under the lock: concurrent appends never interleave, and the
    // line is in the file (O_APPEND, no user-space buffer) when this returns.
    if (!write_all(store.fd_, line)) {
      ::close(store.fd_);
      store.fd_ = -1;
    }
  } catch (...) {
    // An entry that cannot be built or written is lost; the caller never notices.
  }
}

std::vector<LogEntry> read_log_history(LogStore& store, uint64_t offset, uint64_t count) {
  std::vector<LogEntry> out;
  if (count == 0) return out;
  try {
    std::lock_guard lk(store.mutex());
    const int fd = ::open(store.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    ReverseLines lines(fd);
    std::string line;
    uint64_t skipped = 0, taken = 0;
    // Walking from the newest line gives the same window as counting from the top:
    // the window is the `count` valid lines before the newest `offset` ones.
    while (taken < count && lines.next(line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!utf8::is_valid(line)) continue;  // not counted
      if (skipped < offset) {
        ++skipped;
        continue;
      }
      ++taken;
      if (auto e = parse_log_line(line)) out.push_back(std::move(*e));
    }
    ::close(fd);
  } catch (...) {
    // Out of memory and the like: the entries read so far.
  }
  return out;
}

LogEntry make_log_entry(const AppHandle& app, std::string_view level, std::string_view source,
                        std::string_view message) {
  return LogEntry{rfc3339::local(app.clock().wall_ns()), std::string(level), std::string(source),
                  std::string(message)};
}

void push_log(const AppHandle& app, std::string_view level, std::string_view source, std::string_view message) {
  try {
    const LogEntry entry = make_log_entry(app, level, source, message);
    // One text for both the event and the file line.
    const std::string text = json::compact(log_entry_json(entry));
    // The event goes out before the entry is written; a failed send is ignored.
    try {
      app.events().emit_text_to("panel", "log:entry", text);
    } catch (...) {
    }
    if (auto store = app.try_state<LogStore>()) append_log_text(*store, text);
  } catch (...) {
  }
}

void push_log_entry(const AppHandle& app, const LogEntry& entry) {
  if (auto store = app.try_state<LogStore>()) append_log_entry(*store, entry);
}

void push_log_entry(std::string_view level, std::string_view source, std::string_view message) {
  auto store = log_store_slot();
  if (!store) return;
  try {
    append_log_entry(*store, LogEntry{rfc3339::local(SystemClock::instance().wall_ns()), std::string(level),
                                      std::string(source), std::string(message)});
  } catch (...) {
  }
}

bool fill_log_store_slot(std::shared_ptr<LogStore> store) {
  std::lock_guard lk(g_slot_mu);
  if (g_slot || !store) return false;
  g_slot = std::move(store);
  return true;
}

std::shared_ptr<LogStore> log_store_slot() {
  std::lock_guard lk(g_slot_mu);
  return g_slot;
}

void reset_log_store_slot_for_tests() {
  std::lock_guard lk(g_slot_mu);
  g_slot.reset();
}

}  // namespace nimbet::app
