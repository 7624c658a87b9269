/*
 * Reports no foreground window on Linux: each query yields an empty optional.
 */
#include "platform/foreground_window.h"

namespace nimbet::platform {

std::optional<ForegroundWindowInfo> LinuxForegroundWindow::current() const { return std::nullopt; }

}  // namespace nimbet::platform
