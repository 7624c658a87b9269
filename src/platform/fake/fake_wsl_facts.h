// Test double of the WSL facts: names the distribution a test sets and counts the lookups;
// a second home folder stands for the distribution's home, and a prefix map says how WSL
// sees local paths.
#pragma once
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

  std::optional<std::filesystem::path> home;  // the WSL home, or none
  // Local prefix -> WSL prefix ("/h" -> "/mnt/c/Users/user"), tried in order on whole
  // components; a path under none of them converts to nothing.
  std::vector<std::pair<std::string, std::string>> path_map;
  bool converts = true;  // false: no path converts

  std::optional<std::filesystem::path> wsl_home() const override {
    ++home_lookups_;
    return home;
  }
  int home_lookups() const { return home_lookups_.load(); }
  std::optional<std::string> wsl_path(const std::filesystem::path& p) const override {
    if (!converts) return std::nullopt;
    const std::string s = p.string();
    for (const auto& [from, to] : path_map) {
      if (s == from) return to;
      if (s.starts_with(from) && s[from.size()] == '/') return to + s.substr(from.size());
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> name_;
  mutable std::atomic<int> lookups_{0};
  mutable std::atomic<int> home_lookups_{0};
};

}  // namespace nimbet::platform
