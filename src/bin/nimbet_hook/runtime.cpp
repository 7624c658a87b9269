/*
 * Gives the hook program its argument map, path and environment helpers, log file, JSON input and
 * output, and a worker thread for one request. Bad JSON, bad numbers and failed requests come back
 * as a Result and output errors as optional text, while log failures are dropped without a word.
 * Incoming JSON passes a nesting check before the library sees it. A log append runs in a fixed
 * order: folders, open, rotation, write.
 */
#include "bin/nimbet_hook/runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "bin/nimbet_hook/http.h"
#include "bin/nimbet_hook/unicode_upper.h"
#include "core/text.h"
#include "core/utf8.h"

namespace nimbet::hook {

namespace {

// Drops hyphens and upper-cases the character after them, so "tool-name" gives "toolName". Several
// hyphens in a row act as one and a trailing one disappears. One character may upper-case to
// several, hence the inner loop.
std::string option_name(std::string_view rest) {
  std::string name;
  bool after_hyphen = false;
  std::size_t i = 0, len = 0;
  while (i < rest.size()) {
    auto cp = utf8::decode(rest, i, len);
    // Bytes that do not decode are replaced by U+FFFD. The loop relies on decode setting len above
    // zero in that case too, or it would not advance.
    const char32_t c = cp.value_or(0xFFFD);
    i += len;
    if (c == U'-') {
      after_hyphen = true;
      continue;
    }
    if (after_hyphen) {
      for (char32_t u : to_upper_char(c)) utf8::append(name, u);
      after_hyphen = false;
    } else {
      utf8::append(name, c);
    }
  }
  return name;
}

// A bare "--" counts as an option with an empty name. A word such as "-1" does not, so it can
// serve as a value.
bool is_option(std::string_view a) { return a.size() >= 2 && a.substr(0, 2) == "--"; }

}  // namespace

namespace {

// The letter value is worked out before the radix test: 'a' gives 10, which passes for radix 16
// and becomes -1 for radix 10.
int hex_digit(char c, int radix) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < radix ? v : -1;
}

}  // namespace

Result<uint64_t> parse_unsigned(std::string_view s, int radix, uint64_t max) {
  if (s.empty()) return fail("cannot parse integer from empty string");
  // A lone "+" is left in place, so it fails as an invalid digit instead of reading as 0.
  if (s.front() == '+' && s.size() > 1) s.remove_prefix(1);
  uint64_t value = 0;
  for (char c : s) {
    const int d = hex_digit(c, radix);
    if (d < 0) return fail("invalid digit found in string");
    // Tests for overflow before multiplying. With max 255, radix 10 and value 25, digit 5 passes
    // (250 / 10 = 25) and digit 6 fails (249 / 10 = 24). max must be at least radix - 1, so that
    // the subtraction cannot wrap.
    if (value > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(radix))
      return fail("number too large to fit in target type");
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
  }
  return value;
}

// Words that are neither options nor the value of one are skipped, and a repeated option keeps its
// last value. "--source cursor --debug" gives source = "cursor" and debug = "true".
HookArgs parse_args(const std::vector<std::string>& args) {
  HookArgs map;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!is_option(args[i])) continue;
    std::string name = option_name(std::string_view(args[i]).substr(2));
    std::string value = "true";
    // The next word is taken only if it is no option itself, so a flag does not swallow the option
    // behind it.
    if (i + 1 < args.size() && !is_option(args[i + 1])) {
      value = utf8::lossy(args[i + 1]);
      ++i;
    }
    map[std::move(name)] = std::move(value);
  }
  return map;
}

HookArgs parse_args(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_args(args);
}

std::string home_dir() {
  if (const char* h = std::getenv("HOME")) return h;
  if (const char* u = std::getenv("USERPROFILE")) return u;
  return "/tmp";
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

std::string join_path(std::string_view base, std::string_view rest) {
  // An empty `rest` does not count as absolute: "/a" joined with "" gives "/a/".
  if (base.empty() || (!rest.empty() && rest.front() == '/')) return std::string(rest);
  std::string out(base);
  if (out.back() != '/') out.push_back('/');
  out.append(rest);
  return out;
}

std::string log_time_text(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return "0.000Z";
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // Only the part below one second is left here, and it is padded to three digits: 5 s and 7 ms
  // print as "5.007Z".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%lld.%03lldZ", static_cast<long long>(secs.count()),
                static_cast<long long>(ms.count()));
  return buf;
}

namespace {

// The log holds the raw input of hook events (prompts included): the user's alone.
int open_log(const std::string& path) {
  // The mode applies only when the file is created. O_CLOEXEC keeps the descriptor out of programs
  // started by exec.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// Creates the missing folders above the log, each 0700; existing ones stay as they are.
void make_log_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return;
  // Parents come first because mkdir makes a single level. The recursion ends at an existing
  // folder, an empty path or a root that is its own parent.
  if (folder.has_parent_path() && folder.parent_path() != folder) make_log_folders(folder.parent_path());
  ::mkdir(folder.c_str(), 0700);
}

// Moves an oversized log aside. Another hook process may have rotated it already: only
// the file this descriptor still names at `path` is moved, so a fresh log is never
// pushed over the old one.
int rotate_if_large(const std::string& path, int fd) {
  // Takes over `fd`: the caller goes on with the returned descriptor, which is either the same one
  // or a reopened one, and may be negative if reopening fails.
  struct stat open_st {}, path_st {};
  if (::fstat(fd, &open_st) != 0 || static_cast<std::uintmax_t>(open_st.st_size) <= kLogRotateAbove)
    return fd;
  // Inode numbers are unique only within one device, so both must match. If they differ, the path
  // already names another file, and reopening is enough.
  if (::stat(path.c_str(), &path_st) == 0 && path_st.st_ino == open_st.st_ino &&
      path_st.st_dev == open_st.st_dev) {
    if (::rename(path.c_str(), (path + ".old").c_str()) != 0) return fd;
  }
  ::close(fd);
  return open_log(path);
}

}  // namespace

void append_log_at(const std::string& path, std::string_view message,
                   std::chrono::system_clock::time_point now) {
  make_log_folders(std::filesystem::path(path).parent_path());

  // The line is built whole first, so that it normally leaves in a single write.
  std::string line = log_time_text(now);
  line.push_back(' ');
  line.append(message);
  line.push_back('\n');

  int fd = open_log(path);
  if (fd < 0) return;
  fd = rotate_if_large(path, fd);
  if (fd < 0) return;
  std::size_t done = 0;
  // A short write goes on with the remaining bytes and an interrupted one is repeated; any other
  // failure ends the attempt.
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void append_log(const std::string& path, std::string_view message) {
  append_log_at(path, message, std::chrono::system_clock::now());
}

std::string first_chars(std::string_view s, std::size_t count) { return text::take_chars(s, count); }

std::string compact_json(const Json& value) {
  try {
    // The strict handler throws on strings that are not valid UTF-8, which leads to the "{}"
    // below.
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    return "{}";
  }
}

std::optional<std::string> print_text(std::string_view text) {
  // Cleared so that an older error is not reported; EIO stands in when the failed call sets no
  // errno.
  errno = 0;
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    return std::string(std::strerror(errno ? errno : EIO));
  }
  // Standard output may be buffered, so a write error can show up only here.
  if (std::fflush(stdout) != 0) return std::string(std::strerror(errno ? errno : EIO));
  return std::nullopt;
}

std::optional<std::string> print_json(const Json& value) { return print_text(compact_json(value)); }

namespace {

constexpr int kMaxDepth = 127;

// Line and column (1-based, in characters) of byte `pos`.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t pos) {
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      col = 1;
    } else if ((c & 0xC0) != 0x80) {
      // UTF-8 continuation bytes (10xxxxxx) are not counted, so a two-byte "é" moves the column by
      // one.
      ++col;
    }
  }
  return {line, col};
}

// The position of the first bracket that opens one level too many, if any. Deep input
// would otherwise exhaust the stack of the recursive writers.
std::optional<std::size_t> too_deep(std::string_view text) {
  // Counts both bracket kinds alike and ignores those inside strings; whether the pairs match is
  // left to the parser. 127 open levels pass, and the 128th bracket is reported.
  int depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  if (auto pos = too_deep(text)) {
    auto [line, col] = line_column(text, *pos);
    return fail("recursion limit exceeded at line " + std::to_string(line) + " column " +
                std::to_string(col));
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep the located message.
    if (!what.empty() && what.front() == '[') {
      auto close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    return fail(what);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<Json> post_in_worker_with(std::function<Result<Json>()> work) {
  struct Channel {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<Json>> value;
    bool sender_gone = false;
  };
  // Shared ownership matters because the worker still calls notify_all after releasing the lock,
  // when the caller may already have returned.
  auto ch = std::make_shared<Channel>();
  try {
    std::thread([ch, work = std::move(work)] {
      std::optional<Result<Json>> r;
      // An exception leaving the thread function would terminate the whole process, so it is
      // swallowed and `r` stays empty.
      try {
        r = work();
      } catch (...) {
      }
      {
        // Value and flag are set under one lock, so a waiter that sees sender_gone without a value
        // knows that none will come.
        std::lock_guard lock(ch->m);
        if (r) ch->value = std::move(*r);
        ch->sender_gone = true;
      }
      ch->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // No worker exists when the thread cannot start, so waiting would not end.
    return fail(std::string("start permission request worker: ") + e.what());
  }
  std::unique_lock lock(ch->m);
  for (;;) {
    // The value is tested before the flag, since a successful worker sets both. The wait has no
    // overall limit: `work` has to end by itself.
    if (ch->value) return std::move(*ch->value);
    if (ch->sender_gone) return fail("permission request worker ended");
    ch->cv.wait_for(lock, std::chrono::milliseconds(10));
  }
}

Result<Json> post_in_worker(const std::string& url, Json body, Timeout timeout) {
  return post_in_worker_with(
      [url, body = std::move(body), timeout]() mutable { return http_post(url, std::move(body), timeout); });
}

}  // namespace nimbet::hook
