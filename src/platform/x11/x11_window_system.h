// The window system of an X11 desktop with an EWMH window manager: the window list is the
// root's _NET_CLIENT_LIST, the active window its _NET_ACTIVE_WINDOW, and a raise is a
// _NET_ACTIVE_WINDOW request to the window manager. One xcb connection, shared by all threads.
// Only the desktop program and its tests link this; nimbet_core knows the interface alone.
#pragma once
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/window_system.h"

namespace nimbet::platform::x11 {

// Connects to `display` (DISPLAY when empty); the error says why there is no display.
Result<std::shared_ptr<WindowSystem>> connect_window_system(const std::string& display = {});

// The program's choice: the X11 window system, or, when no display can be opened, the
// no-display system carrying the reason (logged once as a warning).
std::shared_ptr<WindowSystem> open_window_system();

}  // namespace nimbet::platform::x11
