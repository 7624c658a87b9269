/*
 * Carries the launcher's environment into a new tmux session by way of a file. On the launcher's
 * side, prepare_session_env changes the Env and lists what it set, and write_env_file stores the
 * entries, so it must run second if the file is to hold those changes. In the pane, run_exec_step
 * reads the file back, deletes it, puts the entries into its own environment and then becomes the
 * command. Writer and exec step share the folder prefix and the file name, by which the latter
 * recognises a file it may delete.
 */
#include "session_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nimbet::launcher {

namespace {

constexpr std::string_view kSessionVar = "NT_TMUX_SESSION";
constexpr std::string_view kDirPrefix = "nimbet-run-";
constexpr std::string_view kFileName = "env";

std::string sys_error(int err) { return std::strerror(err); }

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One write may take fewer bytes than offered, so the loop drops what was taken and offers the
// rest; a call interrupted by a signal is simply repeated.
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> write_env_file_in(const std::string& base, const std::string& content) {
  std::string dir = base;
  if (dir.empty() || dir.back() != '/') dir += '/';
  dir += kDirPrefix;
  dir += "XXXXXX";
  // mkdtemp replaces the six X in place, so from here on `dir` names the folder really created.
  if (!::mkdtemp(dir.data())) return fail(prefixed(base, sys_error(errno)));
  ::chmod(dir.c_str(), 0700);
  std::string file = dir + "/" + std::string(kFileName);
  // O_EXCL and O_NOFOLLOW make the open fail when the name already exists or is a symbolic link,
  // instead of writing through it.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // errno is copied first because rmdir may overwrite it.
    int e = errno;
    ::rmdir(dir.c_str());
    return fail(prefixed(file, sys_error(e)));
  }
  ::fchmod(fd, 0600);
  auto written = write_all(fd, content);
  // close can report a write error that came late, so its failure counts as a failed write. The
  // descriptor is closed once on either path.
  if (written && ::close(fd) != 0) written = fail(sys_error(errno));
  else if (!written) ::close(fd);
  if (!written) {
    remove_env_file(file);
    return fail(prefixed(file, written.error()));
  }
  return file;
}

// Only a file this program wrote may be deleted by the exec step.
bool is_own_env_file(std::string_view path) {
  // "/tmp/nimbet-run-a1B2c3/env" passes; "/tmp/other/env" fails on the folder and a bare "env"
  // fails for want of a slash.
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path.substr(slash + 1) != kFileName) return false;
  auto dir = path.substr(0, slash);
  auto dir_name = dir.substr(dir.rfind('/') == std::string_view::npos ? 0 : dir.rfind('/') + 1);
  return dir_name.starts_with(kDirPrefix);
}

}  // namespace

bool is_wsl(const Env& env) { return env.has("WSL_DISTRO_NAME") || env.has("WSL_INTEROP"); }

std::string export_wslenv(const std::optional<std::string>& current) {
  std::string out;
  if (current) {
    std::size_t start = 0;
    // With "A/p::NT_TMUX_SESSION/u" the pieces are "A/p", an empty one and the old session entry;
    // only the first is kept, giving "A/p:NT_TMUX_SESSION/w". After the last piece, start is size
    // + 1, which ends the loop.
    while (start <= current->size()) {
      std::size_t end = current->find(':', start);
      if (end == std::string::npos) end = current->size();
      std::string_view entry(current->data() + start, end - start);
      start = end + 1;
      // The name is compared without its flags after "/", so an older entry with other flags is
      // replaced rather than doubled.
      if (entry.empty() || entry.substr(0, entry.find('/')) == kSessionVar) continue;
      out += entry;
      out += ':';
    }
  }
  out += kSessionVar;
  out += "/w";
  return out;
}

bool is_windows_like_path(std::string_view value) {
  return value.size() >= 3 && ascii_letter(value[0]) && value[1] == ':' &&
         (value[2] == '/' || value[2] == '\\');
}

bool codex_home(Env& env) {
  auto home = env.get_text("HOME");
  if (!home) return false;
  auto current = env.get_text("CODEX_HOME");
  if (current && !is_windows_like_path(*current)) return false;
  env.set("CODEX_HOME", *home + "/.codex");
  return true;
}

std::vector<std::string> prepare_session_env(Env& env, std::string_view session_name,
                                             std::string_view tool, bool wsl) {
  std::vector<std::string> pass;
  // Dereferences the lookup unchecked, so a name may be passed only after it has been set in
  // `env`.
  auto pass_var = [&](std::string_view name) { pass.push_back(std::string(name) + "=" + *env.get(name)); };
  env.set(kSessionVar, session_name);
  pass_var(kSessionVar);
  if (wsl) {
    env.set("WSLENV", export_wslenv(env.get_text("WSLENV")));
    pass_var("WSLENV");
    if (tool == "codex" && codex_home(env)) pass_var("CODEX_HOME");
  }
  return pass;
}

bool is_pane_variable(std::string_view name) {
  return name == "TERM" || name == "TERM_PROGRAM" || name == "TERM_PROGRAM_VERSION" ||
         name == "TMUX" || name == "TMUX_PANE";
}

Result<std::string> write_env_file(const Env& env) {
  std::string content;
  for (const auto& entry : env.entries()) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (name == "TMUX" || name == "TMUX_PANE") continue;
    content += entry;
    // A NUL ends each entry because a value may hold newlines but never a NUL.
    content += '\0';
  }
  std::vector<std::string> bases;
  if (auto runtime = env.get("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) bases.push_back(*runtime);
  auto tmp = env.get("TMPDIR");
  bases.push_back(tmp && !tmp->empty() ? *tmp : "/tmp");
  std::string errors;
  // The first base that works wins. A failure moves on to the next one, and the caller sees the
  // collected errors only when all have failed.
  for (const auto& base : bases) {
    auto file = write_env_file_in(base, content);
    if (file) return file;
    if (!errors.empty()) errors += "; ";
    errors += file.error();
  }
  return fail(errors);
}

void remove_env_file(const std::string& path) {
  ::unlink(path.c_str());
  // The file has to go first, since rmdir removes only an empty folder.
  auto slash = path.rfind('/');
  if (slash != std::string::npos) ::rmdir(path.substr(0, slash).c_str());
}

Result<std::vector<std::string>> read_env_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(prefixed(path, sys_error(errno)));
  std::string content;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(prefixed(path, sys_error(e)));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\0', start);
    // A last entry without its closing NUL is still taken.
    if (end == std::string::npos) end = content.size();
    if (end > start) entries.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

int run_exec_step(int argc, char** argv) {
  if (argc < 5 || std::string_view(argv[3]) != "--" || !is_own_env_file(argv[2])) {
    std::fprintf(stderr, "[nimbet] %s: expected %s FILE -- COMMAND [ARGS...]\n",
                 std::string(kExecEnvFlag).c_str(), std::string(kExecEnvFlag).c_str());
    return 2;
  }
  std::string file = argv[2];
  auto entries = read_env_file(file);
  // Done before the exec, which does not return on success, and also when reading failed, so the
  // file does not stay behind.
  remove_env_file(file);
  if (!entries) {
    // The session still has NT_TMUX_SESSION from tmux itself; start the tool regardless.
    std::fprintf(stderr, "[nimbet] environment not restored: %s\n", entries.error().c_str());
  } else {
    for (const auto& entry : *entries) {
      auto eq = entry.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      std::string name = entry.substr(0, eq);
      // The file may carry the outer terminal's TERM; setting it here would replace the value tmux
      // chose for the pane.
      if (is_pane_variable(name)) continue;
      ::setenv(name.c_str(), entry.c_str() + eq + 1, 1);
    }
  }
  ::execvp(argv[4], argv + 4);
  // Reached only when execvp failed. The codes follow the shell's custom: 127 for a command not
  // found, 126 for one that could not be run.
  int e = errno;
  std::fprintf(stderr, "[nimbet] exec %s: %s\n", argv[4], std::strerror(e));
  return e == ENOENT ? 127 : 126;
}

}  // namespace nimbet::launcher
