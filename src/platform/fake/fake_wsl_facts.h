// Test double of the WSL facts: names the distribution a test sets and counts the lookups.
#pragma once
#include <atomic>
#include <optional>
#include <string>

#include "platform/wsl_facts.h"

namespace nimbet::platform {

class FakeWslFacts final : public WslFacts {
 public:
  explicit FakeWslFacts(std::optional<std::string> name = std::nullopt) : name_(std::move(name)) {}
  std::optional<std::string> wsl_distro_name() const override {
    ++lookups_;
    return name_;
  }
  int lookups() const { return lookups_.load(); }

 private:
  std::optional<std::string> name_;
  mutable std::atomic<int> lookups_{0};
};

}  // namespace nimbet::platform
