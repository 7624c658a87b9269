#include "core/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace nimbet::files {

namespace {

std::string sys_error(int err) { return std::strerror(err); }

std::string temp_name(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  return "." + path.filename().string() + ".tmp." + std::to_string(::getpid()) + "." +
         std::to_string(counter.fetch_add(1));
}

}  // namespace

Status write_atomic(const fs::path& path, std::string_view data, const std::function<Status()>& before_rename) {
  return write_atomic(path, data, kShared, before_rename);
}

Status write_atomic(const fs::path& path, std::string_view data, Mode mode,
                    const std::function<Status()>& before_rename) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const fs::path tmp = dir / temp_name(path);
  // The umask may narrow the mode, never widen it: a private file is private from its start.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode.bits));
  if (fd < 0) return fail("create " + tmp.string() + ": " + sys_error(errno));
  auto abandon = [&](std::string msg) -> Status {
    ::unlink(tmp.c_str());
    return fail(std::move(msg));
  };
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return abandon("write " + tmp.string() + ": " + sys_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return abandon("flush " + tmp.string() + ": " + sys_error(err));
  }
  if (::close(fd) != 0) return abandon("close " + tmp.string() + ": " + sys_error(errno));
  if (before_rename) {
    if (auto st = before_rename(); !st) return abandon(st.error());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return abandon("rename " + tmp.string() + " to " + path.string() + ": " + sys_error(errno));
  }
  // Make the rename itself durable; failure here does not undo the write.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + path.string() + ": " + sys_error(errno));
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail("read " + path.string() + ": " + sys_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status ensure_dir(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail("create folder " + path.string() + ": " + ec.message());
  if (!fs::is_directory(path, ec)) return fail("create folder " + path.string() + ": not a folder");
  return {};
}

}  // namespace nimbet::files
