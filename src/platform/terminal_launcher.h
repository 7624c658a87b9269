// Opens a new terminal window that runs one shell command line through an interactive bash, so
// the user's start-up files set up the PATH first. The terminal is not waited for.
//
// Linux: x-terminal-emulator, else the first found of gnome-terminal, konsole, xfce4-terminal and
// xterm, each with its own way of passing the command ("bash", "-ic", command). The terminal's
// environment lacks TMUX and TMUX_PANE (the window is not inside the user's tmux, and tmux would
// refuse to nest); it is reaped when it ends. The fake records the commands.
#pragma once
#include <string>
#include <vector>

#include "core/error.h"

namespace nimbet::platform {

class TerminalLauncher {
 public:
  virtual ~TerminalLauncher() = default;
  // Emitted before the start: the terminal program chosen and its whole argv.
  struct Choice {
    std::string program;
    std::vector<std::string> argv;
  };
  // The terminal that would run `command`, or why there is none.
  virtual Result<Choice> choose(const std::string& command) const = 0;
  // Starts the chosen terminal; the system's error when it cannot start.
  virtual Status start(const Choice& choice) = 0;
};

class LinuxTerminalLauncher final : public TerminalLauncher {
 public:
  Result<Choice> choose(const std::string& command) const override;
  Status start(const Choice& choice) override;
};

}  // namespace nimbet::platform
