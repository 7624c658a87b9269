/*
 * Opens a terminal window that runs a command in bash. choose() picks the program and builds its
 * whole argv without starting anything; start() then launches that choice in its own session.
 * start() returns once the spawn has succeeded, so it does not tell how the command ends.
 */
#include "platform/terminal_launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/own_environment.h"

namespace nimbet::platform {

namespace {

struct Terminal {
  const char* program;
  const char* run_flag;  // what comes before "bash", "-ic", command
};

// The order is the preference: choose() takes the first one found on PATH.
constexpr Terminal kTerminals[] = {
    {"x-terminal-emulator", "-e"}, {"gnome-terminal", "--"}, {"konsole", "-e"},
    {"xfce4-terminal", "-x"},      {"xterm", "-e"},
};

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    // Empty parts of PATH are skipped, so the working folder is not searched through them.
    if (!dir.empty()) {
      const auto candidate = std::filesystem::path(dir) / name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

Result<TerminalLauncher::Choice> LinuxTerminalLauncher::choose(const std::string& command) const {
  for (const auto& t : kTerminals) {
    if (!on_path(t.program)) continue;
    // For xterm and the command "ls" the argv is xterm, -e, bash, -ic, ls; the command stays one
    // argument, which bash parses.
    return Choice{t.program, {t.program, t.run_flag, "bash", "-ic", command}};
  }
  return fail("no terminal program found (x-terminal-emulator, gnome-terminal, konsole, xfce4-terminal, xterm)");
}

Status LinuxTerminalLauncher::start(const Choice& choice) {
  std::vector<std::string> env_storage;
  for (auto& e : inherited_environment()) {
    // With these set, a tmux started in the new window would take itself to be nested inside ours.
    if (e.starts_with("TMUX=") || e.starts_with("TMUX_PANE=")) continue;
    env_storage.push_back(std::move(e));
  }
  auto envp = environment_array(env_storage);
  // A copy, because argv needs writable char pointers and choice is const; it must outlive the
  // spawn call.
  std::vector<std::string> argv_storage = choice.argv;
  std::vector<char*> argv;
  for (auto& s : argv_storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Our standard output may carry JSON lines (--headless): the terminal writes to standard error.
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  // Descriptors from 3 up are closed, so the window does not hold our sockets or files.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);  // our signals are not the terminal's
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, choice.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(std::error_code(rc, std::generic_category()).message());
  // Waits for the terminal in the background so it leaves no zombie; pid is captured by value
  // because start() returns first.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace nimbet::platform
