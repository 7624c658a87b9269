// Records the terminals a test asks for; a test can name no terminal or fail the start.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/terminal_launcher.h"

namespace nimbet::platform {

class FakeTerminalLauncher final : public TerminalLauncher {
 public:
  std::optional<std::string> no_terminal;   // choose() fails with this
  std::optional<std::string> start_error;   // start() fails with this

  Result<Choice> choose(const std::string& command) const override {
    if (no_terminal) return fail(*no_terminal);
    return Choice{"fake-terminal", {"fake-terminal", "-e", "bash", "-ic", command}};
  }
  Status start(const Choice& choice) override {
    std::lock_guard lk(mu_);
    started_.push_back(choice.argv);
    if (start_error) return fail(*start_error);
    return {};
  }
  std::vector<std::vector<std::string>> started() const {
    std::lock_guard lk(mu_);
    return started_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> started_;
};

}  // namespace nimbet::platform
