// The window that has the keyboard focus on the desktop, as the terminal bridge needs it
// to tie an agent session to its terminal window. platform::WindowSystem answers it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace nimbet::platform {

struct ForegroundWindowInfo {
  int64_t handle = 0;   // native window handle
  bool visible = false;
  std::string title;    // as read, untrimmed
  uint32_t owner_pid = 0;  // 0 when the owner process is unknown
};

class ForegroundWindow {
 public:
  virtual ~ForegroundWindow() = default;
  // None when no window has the focus (or there is no display).
  virtual std::optional<ForegroundWindowInfo> current() const = 0;
};

}  // namespace nimbet::platform
