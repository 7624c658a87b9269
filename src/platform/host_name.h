// The machine's host name, which the account service shows as the desktop's device name.
// Linux: gethostname; the fake answers what a test sets, or fails.
#pragma once
#include <optional>
#include <string>

namespace nimbet::platform {

class HostName {
 public:
  virtual ~HostName() = default;
  // The name's bytes as the system gives them (not checked as text); none when the call fails.
  virtual std::optional<std::string> host_name() const = 0;
};

class LinuxHostName final : public HostName {
 public:
  std::optional<std::string> host_name() const override;
};

}  // namespace nimbet::platform
