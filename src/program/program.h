// The desktop program's life cycle: start-up, the runtime, shutdown on a signal.
#pragma once

namespace nimbet::program {

struct ProgramOptions {
  bool headless = false;
};

// Runs until SIGINT or SIGTERM; returns the exit code.
int run_program(const ProgramOptions& options);

}  // namespace nimbet::program
