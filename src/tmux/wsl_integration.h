// Agents that run inside WSL: running commands there, the cached facts about its user, the
// liveness of their Linux processes, and the command-line install and tmux configuration.
//
// Here there is no WSL: a command "inside WSL" runs locally through the ProcessRunner, and the
// home the install and tmux commands work in (launcher_home) is the WSL home only when the
// facts name a WSL (the fake does), else the user's own. On Linux the agent's pid is ours to
// ask directly, so liveness starts no process.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "platform/executable_path.h"
#include "platform/known_folders.h"
#include "platform/process_runner.h"
#include "platform/process_table.h"
#include "platform/wsl_facts.h"
#include "tmux/cli_install.h"

namespace nimbet::tmux {

inline constexpr auto kWslPidAliveCache = std::chrono::seconds(5);

// Answers are cached per pid, dead ones too, and reused while younger than 5 s (monotonic).
class WslLiveness {
 public:
  WslLiveness(const Clock& clock, const platform::ProcessTable& processes) : clock_(clock), processes_(processes) {}
  bool wsl_pid_alive(uint32_t pid);

 private:
  const Clock& clock_;
  const platform::ProcessTable& processes_;
  std::mutex mu_;
  std::map<uint32_t, std::pair<bool, Clock::Mono>> cache_;
};

inline constexpr auto kWslRunLimit = std::chrono::milliseconds(4000);
inline constexpr auto kWslLookupRetry = std::chrono::seconds(30);

// A finished command: its standard output (bytes) and whether it exited 0.
struct WslRun {
  std::string out;
  bool success = false;
};

// Runs one request to its end on an io_context of its own, on the calling thread.
platform::ProcessOutcome run_blocking(platform::ProcessRunner& runner, platform::ProcessRequest request);

// Runs args[0] with the rest (found on PATH, no shell, empty standard input, both outputs read
// while it runs; standard error dropped). Absent when it cannot start or is killed at `limit`.
// Blocks the calling thread, which must not be one of the runtime's.
std::optional<WslRun> run_wsl(platform::ProcessRunner& runner, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit = kWslRunLimit);

// The launcher build beside the running program (find_launcher_build), as an absolute path.
Result<std::filesystem::path> launcher_build_beside(const platform::ExecutablePath& executable);

// $PATH of this process.
std::optional<std::string> process_search_path();

// The WSL facts behind caches, and the commands that work in launcher_home. One per
// application (registered in the AppHandle), shared by the commands and the diagnostic bundle.
class WslIntegration {
 public:
  struct Options {
    const Clock& clock;
    std::shared_ptr<const platform::WslFacts> facts;
    std::shared_ptr<const platform::KnownFolders> folders;
    std::shared_ptr<platform::ProcessRunner> runner;
    std::shared_ptr<const platform::ExecutablePath> executable;
    // The folders a terminal looks for `nimbet` in ($PATH); none when unset. Asked only with no
    // WSL named.
    std::function<std::optional<std::string>()> search_path = process_search_path;
  };
  explicit WslIntegration(Options options);

  platform::ProcessRunner& runner() { return *o_.runner; }

  // Found values are kept for the program's life; after a failed lookup nothing is tried for 30 s.
  std::optional<std::filesystem::path> wsl_home();
  std::optional<std::string> wsl_distro_name();
  // With a WSL named: its home (both distribution and home must be known); else the user's home.
  std::optional<std::filesystem::path> launcher_home();

  Result<std::filesystem::path> launcher_build() { return launcher_build_beside(*o_.executable); }

  // Never fails. Installed: `nimbet run` works, as the first `nimbet` on the search path or
  // ~/.local/bin/nimbet (links followed) is a launcher or a desktop program that hands `run`
  // over. Removable: ~/.local/bin/nimbet is a launcher copy, the one thing uninstall removes.
  // Install writes nothing where `nimbet run` already works, and never a copy that would stand
  // in front of a desktop program on the search path; install and uninstall touch only a
  // launcher copy, never a link.
  CliInstallStatus cli_install_status();
  Result<std::string> install_cli_to_path();
  Result<std::string> uninstall_cli_from_path();
  Result<std::string> apply_tmux_config();

 private:
  struct Cache {
    std::mutex mu;
    std::optional<std::string> value;
    std::optional<Clock::Mono> failed_at;
  };
  template <class Lookup>
  std::optional<std::string> cached(Cache& cache, Lookup lookup);
  // The running program's file; empty when it cannot be read.
  std::filesystem::path self_path() const;
  // The `nimbet` programs a terminal of the user's own home finds, in search order.
  std::vector<std::filesystem::path> nimbets_on_path();

  Options o_;
  Cache home_, distro_;
};

// The managed ~/.tmux.conf: 19 lines, each ending in a line feed.
std::string managed_tmux_conf();

// The launcher build beside the running program: `dir`, then dir/binaries, then dir/resources;
// in each a regular file "nimbet-run", else the first entry in listing order that begins with
// "nimbet-run", contains "linux", does not end in ".d" and is a regular file.
std::optional<std::filesystem::path> find_launcher_build(const std::filesystem::path& dir);

// What sits at `target`, told by the content of the file it leads to (links followed): the
// running program's file `self` or any file carrying the desktop's marks is a desktop program,
// one that answers `nimbet run` when it carries the hand-over mark and a launcher build lies
// beside that file (find_launcher_build).
CliTarget classify_cli_target(const std::filesystem::path& target, const std::filesystem::path& self);

}  // namespace nimbet::tmux
