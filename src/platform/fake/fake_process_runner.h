// A scripted ProcessRunner: records every call and answers from rules, without starting
// anything. A rule matches when the call's arguments begin with its prefix; one-shot rules
// are tried first (oldest first), then standing rules (newest first), then the default
// outcome (exit 0, no output).
#pragma once
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process_runner.h"

namespace nimbet::platform {

class FakeProcessRunner final : public ProcessRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    std::chrono::milliseconds limit{0};
  };

  // Answers every matching call.
  void on(std::vector<std::string> args_prefix, ProcessOutcome outcome);
  // Answers the next matching call only.
  void once(std::vector<std::string> args_prefix, ProcessOutcome outcome);
  void set_default(ProcessOutcome outcome);
  // Runs inside each call, before it answers (outside the fake's own lock).
  void set_during(std::function<void(const Call&)> during);

  std::vector<Call> calls() const;
  // Each call's arguments, for compact assertions.
  std::vector<std::vector<std::string>> argvs() const;
  void clear_calls();

  boost::asio::awaitable<ProcessOutcome> run(ProcessRequest request) override;

 private:
  struct Rule {
    std::vector<std::string> prefix;
    ProcessOutcome outcome;
  };
  ProcessOutcome answer(const std::vector<std::string>& args);

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::deque<Rule> once_;
  std::vector<Rule> rules_;
  ProcessOutcome default_ = ProcessOutcome::exited(0);
  std::function<void(const Call&)> during_;
};

}  // namespace nimbet::platform
