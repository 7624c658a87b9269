// Runs a program without a shell, keeping it off our standard output: to its end, or started
// on its own.
#pragma once
#include <string>
#include <vector>

#include "core/error.h"

namespace nimbet::platform {

// Starts `program` (looked up on PATH unless it holds a '/') with exactly `args`, each one
// argument. Standard input is /dev/null; standard output goes to standard error, which keeps
// --headless's standard output to JSON lines; no descriptor above standard error is inherited.
// Waits for the end: the exit code, or -1 when a signal ended it. Fails with the system's error
// text when the program cannot be started or waited for.
Result<int> spawn_and_wait(const std::string& program, const std::vector<std::string>& args);

// Starts `program` as spawn_and_wait does, in a session of its own and not as our child: it
// returns once the program runs (its exec succeeded) and nothing waits for its end, here or at
// our exit. Fails with the system's error text when it cannot be started (not found, not
// executable, no process left).
Status spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace nimbet::platform
