// Keeping the machine from sleeping for idleness while the relay stream is up.
// Linux: a logind inhibitor ("sleep:idle", mode "block") over the system bus; the request
// lasts as long as the descriptor logind hands back stays open. The fake records calls.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace nimbet::platform {

inline constexpr const char* kKeepAwakeWho = "Nimbet";
inline constexpr const char* kKeepAwakeWhy = "Nimbet relay connected";

// One held request; destroying it ends the request.
class KeepAwakeRequest {
 public:
  virtual ~KeepAwakeRequest() = default;
};

class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  virtual Result<std::unique_ptr<KeepAwakeRequest>> acquire() = 0;
};

// `bus_address` names a bus to use in place of the system bus (tests); without it the
// system bus is used, which honours DBUS_SYSTEM_BUS_ADDRESS.
class LogindKeepAwake final : public KeepAwake {
 public:
  explicit LogindKeepAwake(std::optional<std::string> bus_address = std::nullopt)
      : bus_address_(std::move(bus_address)) {}
  Result<std::unique_ptr<KeepAwakeRequest>> acquire() override;

 private:
  std::optional<std::string> bus_address_;
};

}  // namespace nimbet::platform
