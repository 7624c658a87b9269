// Runs a short-lived program and collects what it printed, without blocking a thread.
//
// The program is started directly (no shell): every element of `args` is one argument.
// Standard input is empty; standard output and standard error are read in full while the
// program runs. When `limit` passes before the program has ended and both outputs are
// closed, the program is killed and the outcome is TimedOut. A caller that stops waiting
// (the coroutine is destroyed or cancelled) kills it too: no child outlives its call.
//
// Linux: posix_spawn, pipes and a pidfd watched by the caller's executor. The fake in
// platform/fake records every call and plays scripted outcomes.
#pragma once
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace nimbet::platform {

struct ProcessRequest {
  std::string program;            // looked up on PATH unless it contains a '/'
  std::vector<std::string> args;  // without the program name
  std::chrono::milliseconds limit{8000};
};

struct ProcessOutcome {
  enum class Kind { SpawnFailed, TimedOut, Exited };
  Kind kind = Kind::Exited;
  std::string error;   // SpawnFailed: the system's error text
  int exit_code = 0;   // Exited: the exit code; -1 when a signal ended the program
  int signal = 0;      // Exited: the signal that ended it, else 0
  std::string out;     // raw bytes of standard output
  std::string err;     // raw bytes of standard error

  bool success() const { return kind == Kind::Exited && exit_code == 0 && signal == 0; }

  static ProcessOutcome exited(int code, std::string out = {}, std::string err = {});
  static ProcessOutcome timed_out();
  static ProcessOutcome spawn_failed(std::string error);
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs on the caller's executor; never throws for a failing program.
  virtual boost::asio::awaitable<ProcessOutcome> run(ProcessRequest request) = 0;
};

class LinuxProcessRunner final : public ProcessRunner {
 public:
  struct Options {
    // Changes to the inherited environment for the children: a value sets, none removes.
    std::map<std::string, std::optional<std::string>> env;
    // Watch the child through a pidfd (else poll waitpid after both outputs close).
    bool use_pidfd = true;
  };
  LinuxProcessRunner() = default;
  explicit LinuxProcessRunner(Options options) : options_(std::move(options)) {}

  boost::asio::awaitable<ProcessOutcome> run(ProcessRequest request) override;

 private:
  Options options_;
};

}  // namespace nimbet::platform
