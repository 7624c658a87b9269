// The launcher's environment as an ordered list of NAME=VALUE entries. The launcher
// changes its own copy and hands it to the programs it starts, so tests can give any
// environment without touching the process's own.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbet::launcher {

class Env {
 public:
  Env() = default;
  explicit Env(std::vector<std::string> entries) : entries_(std::move(entries)) {}
  static Env from_process();

  // The value when the name is present (any bytes).
  std::optional<std::string> get(std::string_view name) const;
  // The value when present and valid UTF-8.
  std::optional<std::string> get_text(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Replaces the value in place, or appends the variable.
  void set(std::string_view name, std::string_view value);
  void unset(std::string_view name);

  const std::vector<std::string>& entries() const { return entries_; }
  // Null-terminated pointer list for execve; valid while this Env is unchanged.
  std::vector<char*> envp() const;

 private:
  std::vector<std::string> entries_;
};

}  // namespace nimbet::launcher
