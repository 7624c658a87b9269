/*
 * Answers the state engine's questions by passing the shared process table and foreground window
 * to the free functions of this namespace. The probe itself adds little logic: it owns the
 * collaborators, builds title hints and keeps the WSL liveness helper that works on the same
 * process table.
 */
#include "tmux/session_probe.h"

#include "tmux/focus_commands.h"
#include "tmux/terminal_focus_process.h"

namespace nimbet::tmux {

// wsl_ is built from the member, not the parameter, which is already moved from. processes_ must
// stay declared before wsl_, since members are initialised in declaration order.
TerminalSessionProbe::TerminalSessionProbe(const Clock& clock, std::shared_ptr<const platform::ProcessTable> processes,
                                           std::shared_ptr<const platform::ForegroundWindow> foreground)
    : processes_(std::move(processes)), foreground_(std::move(foreground)), wsl_(clock, *processes_) {}

bool TerminalSessionProbe::process_alive(uint32_t pid) { return processes_->exists(pid); }

bool TerminalSessionProbe::wsl_pid_alive(uint32_t pid) { return wsl_.wsl_pid_alive(pid); }

// The tmux:: qualifier matters: the bare name would find this method instead of the free function.
std::vector<uint32_t> TerminalSessionProbe::pid_chain(uint32_t pid) { return tmux::pid_chain(*processes_, pid); }

std::vector<std::string> TerminalSessionProbe::title_hints(const std::optional<std::string>& cwd,
                                                           std::string_view source) {
  // The folder's name goes in before the tool's own hints. A missing folder, or one without a base
  // name, adds nothing.
  std::vector<std::string> hints;
  if (cwd) {
    if (auto base = path_basename(*cwd)) push_title_hint(hints, *base);
  }
  tool_title_hints(source, hints);
  return hints;
}

state::ForegroundMatch TerminalSessionProbe::foreground_matches_session(const std::vector<uint32_t>& pids,
                                                                        const std::vector<std::string>& hints) {
  return tmux::foreground_matches_session(*foreground_, pids, hints);
}

std::optional<state::TerminalAppMatch> TerminalSessionProbe::resolve_terminal_app(uint32_t pid) {
  return tmux::resolve_terminal_app(*processes_, pid);
}

std::string TerminalSessionProbe::terminal_resolve_diagnostic(uint32_t pid) {
  return tmux::terminal_resolve_diagnostic(*processes_, pid);
}

std::unique_ptr<state::SessionProbe> make_linux_session_probe(
    const Clock& clock, std::shared_ptr<const platform::ForegroundWindow> foreground) {
  return std::make_unique<TerminalSessionProbe>(clock, std::make_shared<platform::LinuxProcessTable>(),
                                                std::move(foreground));
}

}  // namespace nimbet::tmux
