/*
 * Answers questions about a process from /proc and with a null signal. lookup() takes the parent
 * and a first name from stat, prefers the name in comm, and adds the executable's file name when
 * it differs. Only an unreadable stat makes it fail; the other sources are optional.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/process_table.h"

namespace nimbet::platform {

namespace {
std::optional<std::string> read_small(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[4096];
  // One read, so anything past 4096 bytes is cut off.
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}
}  // namespace

std::optional<ProcessInfo> LinuxProcessTable::lookup(uint32_t pid) const {
  if (pid == 0) return ProcessInfo{};
  const std::string base = "/proc/" + std::to_string(pid);
  auto stat = read_small(base + "/stat");
  if (!stat) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  // The name may itself hold parentheses, so the last ')' ends it: "7 (a) b) S 1" gives the name
  // "a) b" and parent 1.
  const auto close = stat->rfind(')');
  if (close != std::string::npos) {
    // After ") ": state, then the parent pid.
    const auto rest = stat->substr(close + 1);
    unsigned long ppid = 0;
    char state = 0;
    if (std::sscanf(rest.c_str(), " %c %lu", &state, &ppid) == 2) info.parent = static_cast<uint32_t>(ppid);
    const auto open = stat->find('(');
    if (open != std::string::npos && open < close) info.name = stat->substr(open + 1, close - open - 1);
  }
  if (auto comm = read_small(base + "/comm")) {
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    if (!comm->empty()) info.name = *comm;
  }
  // Unreadable for another user's processes; the name then stands alone.
  char target[4096];
  const ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof target);
  // readlink does not report truncation, so a full buffer is taken as cut off.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof target) {
    std::string_view path(target, static_cast<std::size_t>(n));
    if (path.ends_with(" (deleted)")) path.remove_suffix(10);
    if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    if (path != info.name) info.program = std::string(path);
  }
  return info;
}

bool LinuxProcessTable::exists(uint32_t pid) const {
  if (pid == 0) return true;
  // Signal 0 only checks; EPERM means the process exists but belongs to someone else.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace nimbet::platform
