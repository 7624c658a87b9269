// The desktop program's window system on Linux: GTK 3 held to X11 (XWayland on a Wayland
// desktop), WebKitGTK 4.1 pages and an AppIndicator tray.
#pragma once
#include <memory>

#include "desktop/shell.h"

namespace nimbet::desktop::gtk {

std::unique_ptr<Shell> make_gtk_shell();

// Sets what WebKit, here and in the processes it starts, takes from the environment. Call
// first thing, before any thread starts.
void prepare_process_environment();

}  // namespace nimbet::desktop::gtk
