/*
 * Reads whole files, replaces files through a temporary sibling and a rename, and sets up folders.
 * The name given to a temporary file carries the writer's pid; the cleanup parses that pid back
 * out of the name to tell leftovers of ended processes from files still being written. System
 * failures come back as texts built from errno, so errno is captured before another call can
 * change it.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstring>

namespace nimbet::files {

namespace {

std::string sys_error(int err) { return std::strerror(err); }

constexpr std::string_view kTempInfix = ".tmp.";

// For "a.json" in process 1234 the first name is ".a.json.tmp.1234.0". The pid separates processes
// and the counter separates writes within one, threads included. atomic_temp_writer() parses this
// form, so the two must change together.
std::string temp_name(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  return "." + path.filename().string() + std::string(kTempInfix) + std::to_string(::getpid()) + "." +
         std::to_string(counter.fetch_add(1));
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The final target of a chain of symbolic links, or `path` itself when it is no link; a
// target that does not exist yet is named all the same (the write creates it).
Result<fs::path> resolve_links(fs::path path) {
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return fail("inspect " + path.string() + ": " + sys_error(errno));
    }
    if (!S_ISLNK(st.st_mode)) return path;
    // Links that point at each other would loop forever; 40 links are followed and the next one
    // fails with the system's own "too many links" reason.
    if (hops >= 40) return fail("inspect " + path.string() + ": " + sys_error(ELOOP));
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) return fail("inspect " + path.string() + ": " + ec.message());
    // A relative target counts from the folder that holds the link: "/a/b/l" leading to "../c"
    // becomes "/a/b/../c".
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
}

}  // namespace

Status write_atomic(const fs::path& path, std::string_view data, const std::function<Status()>& before_rename) {
  return write_atomic(path, data, AtomicWrite{.before_rename = before_rename});
}

Status write_atomic(const fs::path& requested, std::string_view data, const AtomicWrite& options) {
  fs::path path = requested;
  if (options.follow_links) {
    auto resolved = resolve_links(requested);
    if (!resolved) return fail(resolved.error());
    path = std::move(*resolved);
  }
  // A new file without a given mode is the user's alone (0600).
  std::optional<mode_t> mode;
  if (options.mode) {
    mode = static_cast<mode_t>(*options.mode) & 07777;
  } else if (struct stat st {}; ::stat(path.c_str(), &st) == 0) {
    // stat looks through links, so even where the link itself gets replaced, the new file takes
    // the mode of the link's target. If stat fails, no mode is set and the 0600 from creation
    // stays.
    mode = st.st_mode & 07777;
  }
  const auto& before_rename = options.before_rename;
  // A bare name such as "a.txt" has no parent path. The temporary file must share the target's
  // folder because rename cannot cross file systems.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const fs::path tmp = dir / temp_name(path);
  // A given mode (a secret's 0600) holds from creation on: the file starts private and is
  // widened, if at all, before a byte is written.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("create " + tmp.string() + ": " + sys_error(errno));
  // Callers close the descriptor first. Their message is already built when the unlink runs, so
  // the unlink cannot spoil its errno.
  auto abandon = [&](std::string msg) -> Status {
    ::unlink(tmp.c_str());
    return fail(std::move(msg));
  };
  // fchmod is not subject to the umask, unlike the mode passed to open.
  if (mode && ::fchmod(fd, *mode) != 0) {
    const int err = errno;
    ::close(fd);
    return abandon("chmod " + tmp.string() + ": " + sys_error(err));
  }
  std::size_t done = 0;
  // write may take only part of the data, so each round goes on from `done`; an interrupted call
  // is repeated.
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
  // The data must be on disk before the rename; otherwise a crash could leave the final name on a
  // file with missing content.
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

namespace {

// The whole file, or the failing step ("open", "read") and its errno.
std::expected<std::string, std::pair<const char*, int>> read_all(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::pair{"open", errno});
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::pair{"read", err});
    }
    // Zero bytes mark the end. The size is not asked for beforehand, so a file that grows during
    // the read is still read to its end.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
  auto r = read_all(path);
  if (!r) return fail(std::string(r.error().first) + " " + path.string() + ": " + sys_error(r.error().second));
  return std::move(*r);
}

Result<std::string> read_file_reason(const fs::path& path) {
  auto r = read_all(path);
  if (!r) return fail(sys_error(r.error().second));
  return std::move(*r);
}

std::optional<uint32_t> atomic_temp_writer(std::string_view name) {
  if (!name.starts_with('.')) return std::nullopt;
  // The last infix counts, since the file's own name may contain one too: ".a.tmp.b.tmp.12.0"
  // leaves "12.0" and gives pid 12.
  const std::size_t infix = name.rfind(kTempInfix);
  if (infix == std::string_view::npos || infix < 2) return std::nullopt;  // the file's own name is not empty
  const std::string_view rest = name.substr(infix + kTempInfix.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos || !all_digits(rest.substr(0, dot)) || !all_digits(rest.substr(dot + 1))) {
    return std::nullopt;
  }
  uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + dot, pid);
  // Digits alone do not make a pid: 4294967296 overflows 32 bits and is refused, as is 0.
  if (ec != std::errc() || end != rest.data() + dot || pid == 0) return std::nullopt;
  return pid;
}

std::vector<fs::path> remove_abandoned_temp_files(const fs::path& folder, int depth,
                                                  const std::function<bool(uint32_t pid)>& running) {
  std::vector<fs::path> removed;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  // If the folder cannot be opened, `ec` is set from the start and the result is empty; an error
  // on the way ends the walk with what was removed so far.
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code kind_ec;
    // The type is that of the entry itself, so links count as neither folder nor regular file and
    // are passed over.
    const auto kind = entry.symlink_status(kind_ec).type();
    if (kind == fs::file_type::directory) {
      // Entries directly in `folder` have depth 0. With `depth` 0 no subfolder is entered; with 1,
      // those at depth 0 are entered and those at depth 1 are not.
      if (it.depth() >= depth) it.disable_recursion_pending();
      continue;
    }
    if (kind != fs::file_type::regular) continue;
    const auto pid = atomic_temp_writer(entry.path().filename().string());
    if (!pid || running(*pid)) continue;
    std::error_code rm_ec;
    // remove gives false for a file that is already gone or cannot be deleted, so the list holds
    // just what this call deleted.
    if (fs::remove(entry.path(), rm_ec)) removed.push_back(entry.path());
  }
  return removed;
}

Status make_private_tree(const fs::path& root) {
  std::error_code ec;
  // An error here is not reported at once: if the parent is missing, the mkdir below fails and
  // names the reason.
  if (root.has_parent_path()) fs::create_directories(root.parent_path(), ec);
  // Created with 0700 directly, so others have no moment to enter. An existing entry goes on to
  // the checks below.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("create folder " + root.string() + ": " + sys_error(errno));
  }
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return fail("inspect " + root.string() + ": " + sys_error(errno));
  if (!S_ISDIR(st.st_mode)) return fail("create folder " + root.string() + ": not a folder");
  if ((st.st_mode & 07777) != 0700 && ::chmod(root.c_str(), 0700) != 0) {
    return fail("chmod " + root.string() + ": " + sys_error(errno));
  }
  // Below the root a link is left alone: what it leads to need not be ours.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat entry {};
    // chmod follows links, so a link has to be sorted out before the call.
    if (::lstat(it->path().c_str(), &entry) != 0 || S_ISLNK(entry.st_mode)) continue;
    // Clears the group's and others' bits and keeps the owner's: 0755 becomes 0700, 0640 becomes
    // 0600.
    if (entry.st_mode & 077) (void)::chmod(it->path().c_str(), entry.st_mode & 07700);
  }
  return {};
}

Status ensure_dir(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail("create folder " + path.string() + ": " + ec.message());
  if (!fs::is_directory(path, ec)) return fail("create folder " + path.string() + ": not a folder");
  return {};
}

}  // namespace nimbet::files
