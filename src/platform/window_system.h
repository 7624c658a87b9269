// The desktop's top-level windows, as the terminal bridge needs them to bring an agent's
// terminal or editor window to the front: list them, describe one, restore and raise it,
// and ask which one is active. The same object answers ForegroundWindow.
//
// Here: the X11/EWMH window list of the window manager (src/platform/x11, linked by the
// desktop program only); without a display, the no-display system below; in tests, the
// fake in platform/fake. Window handles are X window ids held as signed 64-bit numbers.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/foreground_window.h"

namespace nimbet::platform {

struct WindowDetails {
  std::string title;       // UTF-8, as read (invalid bytes become U+FFFD)
  std::string class_name;  // the class part of the window's class
  uint32_t owner_pid = 0;  // 0 when the owning process is not known for sure
  bool owned = false;      // the window belongs to another one (a dialog)
};

class WindowSystem : public ForegroundWindow {
 public:
  // The top-level windows in the window manager's order; the error is why there is no list.
  virtual Result<std::vector<int64_t>> list_windows() const = 0;
  // Whether the window is still in the list (a minimised window stays listed).
  virtual bool is_listed(int64_t window) const = 0;
  // None when the window is gone.
  virtual std::optional<WindowDetails> details(int64_t window) const = 0;
  virtual bool is_minimized(int64_t window) const = 0;
  // Brings a minimised window back.
  virtual void restore(int64_t window) = 0;
  // Asks the window manager to make the window the active one; the error is why it refused.
  // The change may land a moment later: active_window() tells.
  virtual Status activate(int64_t window) = 0;
  virtual std::optional<int64_t> active_window() const = 0;

  // ForegroundWindow: the active window, its title and its owner.
  std::optional<ForegroundWindowInfo> current() const override;
};

// A window system with no display: no list (the error is `reason`), no active window, and
// every raise refused.
std::shared_ptr<WindowSystem> no_display_window_system(std::string reason);

}  // namespace nimbet::platform
