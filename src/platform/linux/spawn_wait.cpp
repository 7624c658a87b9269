#include "platform/spawn_wait.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <system_error>

#include "platform/own_environment.h"

namespace nimbet::platform {

namespace {

std::string error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Tells the waiting parent why the start failed, then ends this process (after a fork only
// async-signal-safe calls).
[[noreturn]] void report_and_exit(int fd, int err) {
  while (::write(fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The program's name and its arguments, and the argv that points into them.
std::vector<std::string> words(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 1);
  out.push_back(program);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::vector<char*> argv_of(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

Result<int> spawn_and_wait(const std::string& program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  // The program may leave something running (a file manager, an editor): it must not inherit
  // our sockets (the listening port would stay taken after we exit) or other files.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  auto storage = words(program, args);
  auto argv = argv_of(storage);
  auto env = inherited_environment();
  auto envp = environment_array(env);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(std::error_code(rc, std::generic_category()).message());
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (errno != EINTR) return fail(std::error_code(errno, std::generic_category()).message());
  }
}

Status spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  // Everything the children use is made before the fork.
  auto storage = words(program, args);
  auto argv = argv_of(storage);
  auto env = inherited_environment();
  auto envp = environment_array(env);

  // The write end closes on a successful exec: end of file there means the program runs.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(error_text(errno));
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(error_text(err));
  }
  if (middle == 0) {
    // The middle process starts the program and ends at once: the program is handed to init
    // (or the session's reaper), so nothing here ever waits for it, nor leaves a zombie.
    ::close(report[0]);
    ::setsid();  // a session of its own: our terminal's signals are not its business
    const pid_t pid = ::_Fork();
    if (pid < 0) report_and_exit(report[1], errno);
    if (pid > 0) ::_exit(0);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) report_and_exit(report[1], errno);
    if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) report_and_exit(report[1], errno);
    // It may outlive us: it inherits none of our sockets (the listening port would stay taken)
    // or other files, and none of our signal settings.
    if (report[1] > STDERR_FILENO + 1) ::close_range(STDERR_FILENO + 1, report[1] - 1, 0);
    ::close_range(report[1] + 1, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
    ::execvpe(argv[0], argv.data(), envp.data());
    report_and_exit(report[1], errno);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }  // ECHILD: reaped elsewhere (SIGCHLD ignored); the pipe still tells
  int err = 0;
  ssize_t got;
  while ((got = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof err)) return fail(error_text(err));
  return {};
}

}  // namespace nimbet::platform
