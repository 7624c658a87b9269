// The process and window questions the session table asks about an agent process.
// The terminal bridge implements it over the platform (src/tmux/session_probe.h); tests
// use a scripted fake (tests/fakes/fake_session_probe.h). Every method may be called from
// several threads at once and is called with no engine lock held.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbet::state {

struct ForegroundMatch {
  bool matched = false;
  std::optional<int64_t> hwnd;  // the foreground window, none when there is none

  bool operator==(const ForegroundMatch&) const = default;
};

struct TerminalAppMatch {
  std::string name;  // as the process table spells it, without ".exe"
  uint32_t pid = 0;

  bool operator==(const TerminalAppMatch&) const = default;
};

class SessionProbe {
 public:
  virtual ~SessionProbe() = default;
  // Whether the process table holds the pid (pid 0 is always present).
  virtual bool process_alive(uint32_t pid) = 0;
  // Whether a Linux process of an agent running inside WSL still exists (cached briefly).
  virtual bool wsl_pid_alive(uint32_t pid) = 0;
  // The pid, then its ancestors; at most 8 entries, never empty.
  virtual std::vector<uint32_t> pid_chain(uint32_t pid) = 0;
  // Window-title hints: the last component of `cwd`, then the source's own hints,
  // without ASCII-case duplicates.
  virtual std::vector<std::string> title_hints(const std::optional<std::string>& cwd, std::string_view source) = 0;
  virtual ForegroundMatch foreground_matches_session(const std::vector<uint32_t>& pids,
                                                     const std::vector<std::string>& hints) = 0;
  // The first known terminal application up the pid chain (logs the chain when none).
  virtual std::optional<TerminalAppMatch> resolve_terminal_app(uint32_t pid) = 0;
  // One line about the pid and its chain, for warnings.
  virtual std::string terminal_resolve_diagnostic(uint32_t pid) = 0;
};

}  // namespace nimbet::state
