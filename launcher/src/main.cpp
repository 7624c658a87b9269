// nimbet-run: starts an agent tool in a registered tmux session ("nimbet run claude").
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "env.h"
#include "launch.h"
#include "session_env.h"
#include "tool_path.h"

namespace {

std::string self_exe(const char* argv0) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink adds no terminator and cuts a long path silently, so a completely filled buffer
  // counts as failure and argv0 is used.
  if (n > 0 && static_cast<std::size_t>(n) < buf.size()) return buf.substr(0, static_cast<std::size_t>(n));
  return argv0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nimbet::launcher;
  // This is the run that tmux starts inside the session. It must branch off first, or the flag
  // would be taken for a tool name.
  if (argc > 1 && std::string_view(argv[1]) == kExecEnvFlag) return run_exec_step(argc, argv);
  LaunchContext ctx;
  ctx.args.assign(argv + 1, argv + argc);
  ctx.env = Env::from_process();
  ctx.tmux_candidates = default_tmux_candidates();
  ctx.self_exe = self_exe(argv[0]);
  return launch_in_tmux(ctx);
}
