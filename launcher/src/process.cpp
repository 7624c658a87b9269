/*
 * Finds a program through the PATH of the given Env and starts it with posix_spawn, either with
 * its standard streams on pipes (run_captured) or on the launcher's own (run_attached). Both then
 * block until the child ends. A failed search, pipe, spawn or wait comes back as an error, whereas
 * a non-zero exit code is an ordinary result that the caller has to check.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nimbet::launcher {

namespace {

std::string sys_error(int err) { return std::strerror(err); }

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // access alone would also accept a directory, whose execute bit means search permission.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell convention: a child killed by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

Result<int> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(sys_error(errno));
  }
  return exit_code_of(status);
}

// ptrs points into store, so store must not change while the pointers are in use, and a copied
// Argv would still point at the original's strings.
struct Argv {
  std::vector<std::string> store;
  std::vector<char*> ptrs;
  explicit Argv(const std::vector<std::string>& argv) : store(argv) {
    for (auto& s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

// The -1 makes a second close harmless and marks the stream as finished for the poll loop.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<std::string> find_program(std::string_view name, const Env& env) {
  if (name.empty()) return fail(sys_error(ENOENT));
  // A name with a slash bypasses PATH and is not checked here; a missing file shows up when the
  // spawn fails.
  if (name.find('/') != std::string_view::npos) return std::string(name);
  std::string path = env.get("PATH").value_or("/bin:/usr/bin");
  std::size_t start = 0;
  // The <= lets a trailing empty element count: "/bin:" gives "/bin" and then an empty entry,
  // which means the current directory.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return fail(sys_error(ENOENT));
}

Result<Captured> run_captured(const std::vector<std::string>& argv, const Env& env,
                              std::optional<std::string_view> input) {
  // argv must hold at least the program name, as at(0) throws on an empty vector.
  auto program = find_program(argv.at(0), env);
  if (!program) return fail(program.error());
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    int e = errno;
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
    return fail(sys_error(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  Argv args(argv);
  auto envp = env.envp();
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, args.ptrs.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent still held out[1] or err[1], its reads would never see end of file.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    for (int* fd : {&in[1], &out[0], &err[0]}) close_fd(*fd);
    return fail(sys_error(rc));
  }

  // Feed the input and drain both outputs together, so neither side can block the other.
  std::string_view pending = input.value_or(std::string_view{});
  // Without input the child sees end of file at once. Otherwise the write end becomes
  // non-blocking, so a full pipe cannot stall the loop that also drains the outputs.
  if (pending.empty()) close_fd(in[1]);
  else ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  Captured result;
  std::optional<std::string> io_error;
  // A reader that has gone away must not kill the launcher.
  struct sigaction ignore {}, old {};
  // Set only after the spawn, because an ignored signal stays ignored across exec and the child
  // would inherit it.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  while (out[0] >= 0 || err[0] >= 0 || in[1] >= 0) {
    // poll skips negative descriptors, so closed streams can keep their places, and the indexes
    // below stay fixed.
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      io_error = sys_error(errno);
      break;
    }
    char buf[16384];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) close_fd(i == 0 ? out[0] : err[0]);
    }
    if (fds[2].fd >= 0 && fds[2].revents) {
      ssize_t n = ::write(in[1], pending.data(), pending.size());
      if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
      else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // EPIPE only means that the child stopped reading. Any other error is recorded, and in
        // both cases the rest of the input is dropped so that the pipe closes.
        if (errno != EPIPE) io_error = sys_error(errno);
        pending = {};
      }
      if (pending.empty()) close_fd(in[1]);
    }
  }
  ::sigaction(SIGPIPE, &old, nullptr);
  // After a poll failure some ends are still open; closing them before the wait keeps the child
  // from blocking on a pipe nobody serves.
  for (int* fd : {&in[1], &out[0], &err[0]}) close_fd(*fd);
  auto code = wait_for(pid);
  if (!code) return fail(code.error());
  result.exit_code = *code;
  result.io_error = io_error;
  return result;
}

Result<int> run_attached(const std::vector<std::string>& argv, const Env& env) {
  auto program = find_program(argv.at(0), env);
  if (!program) return fail(program.error());
  Argv args(argv);
  auto envp = env.envp();
  pid_t pid = -1;
  // With no file actions, the child shares the launcher's standard input, output and error.
  int rc = ::posix_spawn(&pid, program->c_str(), nullptr, nullptr, args.ptrs.data(), envp.data());
  if (rc != 0) return fail(sys_error(rc));
  return wait_for(pid);
}

}  // namespace nimbet::launcher
