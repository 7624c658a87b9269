/*
 * Plays a process runner from memory: run() logs the call, lets the test's hook act, then picks an
 * outcome by argument prefix. The log, both rule lists, the default and the hook share one mutex,
 * which is released while the hook runs. Rules must be in place before the call reaches answer(),
 * and the hook itself is the last chance to add one.
 */
#include "platform/fake/fake_process_runner.h"

#include <algorithm>

namespace nimbet::platform {

namespace {
// The size test must come first, because std::equal reads as many elements of args as the prefix
// has. An empty prefix matches every call.
bool starts_with(const std::vector<std::string>& args, const std::vector<std::string>& prefix) {
  return prefix.size() <= args.size() && std::equal(prefix.begin(), prefix.end(), args.begin());
}
}  // namespace

void FakeProcessRunner::on(std::vector<std::string> args_prefix, ProcessOutcome outcome) {
  std::lock_guard lk(mu_);
  rules_.push_back({std::move(args_prefix), std::move(outcome)});
}

void FakeProcessRunner::once(std::vector<std::string> args_prefix, ProcessOutcome outcome) {
  std::lock_guard lk(mu_);
  once_.push_back({std::move(args_prefix), std::move(outcome)});
}

void FakeProcessRunner::set_default(ProcessOutcome outcome) {
  std::lock_guard lk(mu_);
  default_ = std::move(outcome);
}

void FakeProcessRunner::set_during(std::function<void(const Call&)> during) {
  std::lock_guard lk(mu_);
  during_ = std::move(during);
}

std::vector<FakeProcessRunner::Call> FakeProcessRunner::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<std::vector<std::string>> FakeProcessRunner::argvs() const {
  std::lock_guard lk(mu_);
  std::vector<std::vector<std::string>> out;
  for (const auto& c : calls_) out.push_back(c.args);
  return out;
}

void FakeProcessRunner::clear_calls() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

ProcessOutcome FakeProcessRunner::answer(const std::vector<std::string>& args) {
  std::lock_guard lk(mu_);
  for (auto it = once_.begin(); it != once_.end(); ++it) {
    if (starts_with(args, it->prefix)) {
      // The outcome is moved out before erase() invalidates the iterator, and the loop ends at
      // once.
      ProcessOutcome o = std::move(it->outcome);
      once_.erase(it);
      return o;
    }
  }
  // With {"a"} added first and {"a", "b"} second, a call "a b" gets the second rule and a call "a
  // c" the first. Added the other way round, {"a"} would answer both.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (starts_with(args, it->prefix)) return it->outcome;
  }
  return default_;
}

boost::asio::awaitable<ProcessOutcome> FakeProcessRunner::run(ProcessRequest request) {
  Call call{request.program, request.args, request.limit};
  std::function<void(const Call&)> during;
  {
    std::lock_guard lk(mu_);
    calls_.push_back(call);
    during = during_;
  }
  // Runs on a copy with mu_ free, so the hook may call on(), once() or calls() without deadlock.
  // It already sees this call in the log.
  if (during) during(call);
  co_return answer(call.args);
}

}  // namespace nimbet::platform
