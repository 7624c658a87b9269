// The desktop program's life cycle: start-up, the runtime, shutdown on a signal.
#pragma once
#include <memory>

namespace nimbet::platform {
class WindowSystem;
}

namespace nimbet::program {

struct ProgramOptions {
  bool headless = false;
  // The desktop's windows as main chose them; none: the no-display system.
  std::shared_ptr<platform::WindowSystem> windows;
};

// Runs until SIGINT or SIGTERM; returns the exit code.
int run_program(const ProgramOptions& options);

}  // namespace nimbet::program
