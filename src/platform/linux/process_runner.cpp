/*
 * Runs a program as a coroutine and hands back its exit code or signal with both outputs, or else
 * a timeout or a start failure. run() has start_child build the environment, find the program and
 * spawn it on two pipes, then races the ends of the outputs and the exit against the time limit.
 * The waits share three done flags with run(), which reports an exit only when all three are set.
 * Child and Fd own the process and the raw descriptors, so a coroutine destroyed halfway still
 * cleans up.
 */
#include "platform/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/own_environment.h"

namespace nimbet::platform {

namespace asio = boost::asio;

ProcessOutcome ProcessOutcome::exited(int code, std::string out, std::string err) {
  ProcessOutcome o;
  o.kind = Kind::Exited;
  o.exit_code = code;
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

// Carries no output: whatever was read before the limit is dropped.
ProcessOutcome ProcessOutcome::timed_out() {
  ProcessOutcome o;
  o.kind = Kind::TimedOut;
  return o;
}

ProcessOutcome ProcessOutcome::spawn_failed(std::string error) {
  ProcessOutcome o;
  o.kind = Kind::SpawnFailed;
  o.error = std::move(error);
  return o;
}

namespace {

std::string os_error(int err) { return std::strerror(err); }

// The children's environment: ours with the runner's changes applied.
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (auto& entry : inherited_environment()) {
    // A changed name is dropped here whatever the change, and the loop below adds it back if it
    // has a value. So A without a value removes A, and A with "1" replaces it without leaving two
    // entries.
    if (changes.contains(entry.substr(0, entry.find('=')))) continue;
    out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    // The size test keeps entry[name.size()] in range, and the '=' test stops PATH from matching
    // "PATHLIKE=x".
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// The program's path: as given when it holds a '/', else the first executable regular file
// of that name in the children's PATH.
std::optional<std::string> resolve_program(const std::string& program, const std::vector<std::string>& env,
                                           int& err) {
  // Stays "not found" unless a regular file of that name turns up that we may not execute; then
  // EACCES explains the failure better.
  err = ENOENT;
  if (program.empty()) return std::nullopt;
  // Not checked here: if the file is missing or not executable, posix_spawn reports it.
  if (program.find('/') != std::string::npos) return program;
  std::string path = env_value(env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  // "<=" lets an empty last part count. "/bin:" has size 5: the first round ends at 4, the second
  // starts at 5 and finds an empty part, which means the working folder, ".".
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate = end > start ? path.substr(start, end - start) : std::string(1, '.');
    candidate += '/';
    candidate += program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Sole owner of a descriptor, closed on destruction; a negative number means empty. Copying is off
// because two owners would close the same number twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Hands the descriptor to a new owner without closing it.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Owns the started child: kills and reaps it unless the call saw it end.
struct Child {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  ~Child() {
    // pid stays -1 when nothing was started, and kill(-1) would signal every process we are
    // allowed to signal.
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      reap(0);
    }
  }
  // True when the child has ended and its status is taken.
  bool reap(int flags) {
    if (reaped) return true;
    for (;;) {
      pid_t r = ::waitpid(pid, &status, flags);
      if (r == pid) {
        reaped = true;
        return true;
      }
      // A signal interrupted the wait, which says nothing about the child, so ask again.
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {  // ECHILD: someone else reaped it (SIGCHLD ignored); nothing more to learn
        reaped = true;
        status = 0;
        return true;
      }
      // waitpid gave 0: with WNOHANG, the child is still running.
      return false;
    }
  }
};

// Each wait below ends early, without throwing, when the time limit or the caller cancels
// it; `done` tells whether it really finished.
asio::awaitable<void> read_all(asio::posix::stream_descriptor& d, std::string& into, bool& done) {
  std::array<char, 8192> buf;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await d.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // On end of file or an error n is 0, so appending before looking at ec adds nothing wrong.
    into.append(buf.data(), n);
    // Any other error, cancellation included, leaves done false, and run() then does not treat the
    // output as complete.
    if (ec == asio::error::eof) done = true;
    if (ec) co_return;
  }
}

asio::awaitable<void> wait_readable(asio::posix::stream_descriptor& d, bool& done) {
  boost::system::error_code ec;
  co_await d.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  done = !ec;
}

// Without a pidfd: the outputs are closed, so the child is ending; poll until it has.
asio::awaitable<void> poll_exit(Child& child, bool& done) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto pause = std::chrono::milliseconds(1);
  while (!child.reap(WNOHANG)) {
    t.expires_after(pause);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // The pauses run 1, 2, 4, 8, 16, then 20 ms: a short program is noticed quickly, a long one
    // costs few wakeups.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  done = true;
}

// Starts the child with its outputs on two pipes; the pipes' read ends go to `out_read` and
// `err_read`. Kept out of the coroutine: it blocks on nothing.
[[gnu::noinline]] std::optional<std::string> start_child(const ProcessRequest& request,
                                                         const std::map<std::string, std::optional<std::string>>& changes,
                                                         Child& child, Fd& out_read, Fd& err_read) {
  std::vector<std::string> env = child_environment(changes);
  int resolve_err = 0;
  std::optional<std::string> path = resolve_program(request.program, env, resolve_err);
  if (!path) return os_error(resolve_err);

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return os_error(errno);
  // Stored in the caller's Fd at once, so the early returns below still get it closed.
  out_read.fd = out_pipe[0];
  // Our copies of the write ends close when this function returns. If they stayed open, the
  // readers would never see end of file, even after the child had gone.
  Fd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return os_error(errno);
  err_read.fd = err_pipe[0];
  Fd err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 do not carry O_CLOEXEC, so 1 and 2 survive the exec while the pipe's
  // original descriptors close.
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);

  // The child starts with default signal handling and nothing blocked, whatever ours is.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args;
  args.reserve(request.args.size() + 1);
  // The child sees its name as the caller gave it, not the resolved path.
  args.push_back(request.program);
  args.insert(args.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  // These pointers lead into args, and those below into env; neither vector may change before
  // posix_spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return os_error(rc);
  // Set only after a successful start, so Child's destructor has nothing to kill after a failure.
  child.pid = pid;
  return std::nullopt;
}

}  // namespace

// GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<ProcessOutcome> LinuxProcessRunner::run(ProcessRequest request) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;

  Child child;
  Fd out_read, err_read;
  if (auto error = start_child(request, options_.env, child, out_read, err_read)) {
    co_return ProcessOutcome::spawn_failed(std::move(*error));
  }

  Fd pidfd;
  // A pidfd turns readable when the process ends, which lets Asio wait for it. If the call fails
  // it gives -1, and the polling branch below is used.
  if (options_.use_pidfd) pidfd.fd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));

  std::string out, err;
  // The stream descriptor closes what it is given, so the Fd must let go of it first.
  asio::posix::stream_descriptor out_d(ex, out_read.release());
  asio::posix::stream_descriptor err_d(ex, err_read.release());
  asio::steady_timer limit(ex);
  limit.expires_after(request.limit);

  bool out_done = false, err_done = false, exit_done = false;
  // The lambda is kept in a variable because its coroutine reaches the capture through the lambda
  // object, which must live until the wait is over.
  auto limit_wait = [&limit]() -> asio::awaitable<void> {
    boost::system::error_code ec;
    co_await limit.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  if (pidfd.fd >= 0) {
    asio::posix::stream_descriptor pid_d(ex, pidfd.release());
    // "&&" runs the three waits side by side: reading one output after the other could stall a
    // child that has filled the second pipe. "||" cancels whichever side is still waiting when the
    // other finishes.
    co_await ((read_all(out_d, out, out_done) && read_all(err_d, err, err_done) && wait_readable(pid_d, exit_done)) ||
              limit_wait());
  } else {
    co_await ((read_all(out_d, out, out_done) && read_all(err_d, err, err_done) && poll_exit(child, exit_done)) ||
              limit_wait());
  }

  // Both outputs must reach their end as well, so a grandchild that holds one open keeps the run
  // going until the limit.
  if (!(out_done && err_done && exit_done)) {  // time limit passed, or the caller gave up
    ::kill(child.pid, SIGKILL);
    child.reap(0);
    co_return ProcessOutcome::timed_out();
  }
  // Does not block: a readable pidfd means the child has already ended, and after polling the
  // status is already taken.
  child.reap(0);
  ProcessOutcome o = ProcessOutcome::exited(0, std::move(out), std::move(err));
  if (WIFEXITED(child.status)) {
    o.exit_code = WEXITSTATUS(child.status);
  } else if (WIFSIGNALED(child.status)) {
    // A death by signal has no exit code; -1 lies outside the 0 to 255 that WEXITSTATUS gives.
    o.exit_code = -1;
    o.signal = WTERMSIG(child.status);
  }
  co_return o;
}
#pragma GCC diagnostic pop

}  // namespace nimbet::platform
