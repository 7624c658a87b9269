// Reading a transcript file: the tail of a line-oriented transcript, or a whole ".json"
// document up to a cap.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include "core/log.h"
#include "core/utf8.h"
#include "state/state_transcript.h"

namespace nimbet::state {

namespace {

// A file opened for reading, closed when it goes out of scope.
struct ReadableFile {
  int fd = -1;
  std::size_t size = 0;
  ReadableFile() = default;
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;
  ~ReadableFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Regular files only: a FIFO or device named by a hook event must not block the handler or
// stream forever. O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
bool open_regular(const std::string& path, ReadableFile& file) {
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (file.fd < 0) return false;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
  file.size = static_cast<std::size_t>(st.st_size);
  return true;
}

// Reads `length` bytes from `offset`, fewer when the file ends first.
bool read_range(int fd, std::size_t offset, std::size_t length, std::string& out) {
  out.resize(length);
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return true;
}

// Reads from the start in chunks until the end of the file or until more than `cap` bytes
// arrived: a file that grows (or never ends) after it was measured costs at most one chunk
// past the cap.
bool read_capped(int fd, std::size_t expected, std::size_t cap, std::string& out) {
  constexpr std::size_t kChunk = 64 * 1024;
  out.clear();
  out.reserve(std::min(expected, cap) + 1);
  std::size_t got = 0;
  while (got <= cap) {
    out.resize(got + kChunk);
    const ssize_t n = ::pread(fd, out.data() + got, kChunk, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return true;
}

bool is_json_document(std::string_view path) {
  return std::filesystem::path(path).extension() == ".json";
}

void warn_too_large(std::string_view path, std::size_t size) {
  log::get("state_transcript")
      ->warn("transcript document too large, not read: path={} size={} bytes (limit {} bytes)", path, size,
             TRANSCRIPT_DOCUMENT_MAX_BYTES);
}

}  // namespace

std::optional<std::string> read_transcript_text(std::string_view path, const platform::WslFacts& wsl) {
  // A NUL would cut the name short and open another file.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string target(path);
  if (!path.empty() && path.front() == '/') {
    if (auto distro = wsl.wsl_distro_name()) {
      if (auto unc = platform::wsl_unc_path(*distro, path)) target = std::move(*unc);
    }
  }
  ReadableFile file;
  if (!open_regular(target, file)) return std::nullopt;
  std::string bytes;
  if (is_json_document(path)) {
    if (file.size > TRANSCRIPT_DOCUMENT_MAX_BYTES) {
      warn_too_large(target, file.size);
      return std::nullopt;
    }
    // The file may have grown since it was measured.
    if (!read_capped(file.fd, file.size, TRANSCRIPT_DOCUMENT_MAX_BYTES, bytes)) return std::nullopt;
    if (bytes.size() > TRANSCRIPT_DOCUMENT_MAX_BYTES) {
      struct stat st {};
      const std::size_t now = ::fstat(file.fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
      warn_too_large(target, std::max(now, bytes.size()));
      return std::nullopt;
    }
    if (!utf8::is_valid(bytes)) return std::nullopt;
    return bytes;
  }
  const std::size_t offset = file.size > TRANSCRIPT_TAIL_BYTES ? file.size - TRANSCRIPT_TAIL_BYTES : 0;
  const std::size_t want = std::min(file.size, TRANSCRIPT_TAIL_BYTES);
  if (!read_range(file.fd, offset, want, bytes)) return std::nullopt;
  // Usually valid: only a character cut by the window's start needs replacing.
  if (utf8::is_valid(bytes)) return bytes;
  return utf8::lossy(bytes);
}

}  // namespace nimbet::state
