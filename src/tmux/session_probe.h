// The state engine's process and window questions, answered by the terminal bridge over
// the platform's process table and foreground window.
#pragma once
#include <memory>

#include "core/clock.h"
#include "platform/foreground_window.h"
#include "platform/process_table.h"
#include "state/session_probe.h"
#include "tmux/wsl_integration.h"

namespace nimbet::tmux {

class TerminalSessionProbe final : public state::SessionProbe {
 public:
  TerminalSessionProbe(const Clock& clock, std::shared_ptr<const platform::ProcessTable> processes,
                       std::shared_ptr<const platform::ForegroundWindow> foreground);

  bool process_alive(uint32_t pid) override;
  bool wsl_pid_alive(uint32_t pid) override;
  std::vector<uint32_t> pid_chain(uint32_t pid) override;
  std::vector<std::string> title_hints(const std::optional<std::string>& cwd, std::string_view source) override;
  state::ForegroundMatch foreground_matches_session(const std::vector<uint32_t>& pids,
                                                    const std::vector<std::string>& hints) override;
  std::optional<state::TerminalAppMatch> resolve_terminal_app(uint32_t pid) override;
  std::string terminal_resolve_diagnostic(uint32_t pid) override;

 private:
  std::shared_ptr<const platform::ProcessTable> processes_;
  std::shared_ptr<const platform::ForegroundWindow> foreground_;
  WslLiveness wsl_;
};

// The probe the application wires: /proc and the foreground window of the window system the
// program chose.
std::unique_ptr<state::SessionProbe> make_linux_session_probe(const Clock& clock,
                                                              std::shared_ptr<const platform::ForegroundWindow> foreground);

}  // namespace nimbet::tmux
