#include "platform/file_opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace nimbet::platform {

Result<int> SpawnFileOpener::open_and_wait(const std::string& target) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  // The opener may leave a file manager running: it must not inherit our sockets (the
  // listening port would stay taken after we exit) or other files.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::string prog = program_, arg = target;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, prog.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(std::error_code(rc, std::generic_category()).message());
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) {
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return WEXITSTATUS(status);
    }
    if (errno != EINTR) return fail(std::error_code(errno, std::generic_category()).message());
  }
}

}  // namespace nimbet::platform
