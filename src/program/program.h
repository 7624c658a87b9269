// The desktop program's life cycle: start-up, the runtime, shutdown on a signal.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "desktop/shell.h"
#include "platform/window_host.h"

namespace nimbet::platform {
class WindowSystem;
}

namespace nimbet::program {

struct ProgramOptions {
  bool headless = false;
  // The command line after the program's name: what a later start hands over.
  std::vector<std::string> args;
  // The desktop program's windows, tray and pages (not used under --headless).
  desktop::ShellFactory make_shell;
  // The desktop's other windows as main chose them (terminals to focus); none: the
  // no-display system.
  std::shared_ptr<platform::WindowSystem> windows;
};

// --headless: no guard, no windows; runs until SIGINT or SIGTERM. Otherwise the desktop
// program: the single-instance guard (a later start hands over and returns 0), the display,
// `mini` created hidden, the setup step on the window system's thread, then the main loop
// until SIGINT or SIGTERM (the tray's quit item ends the process itself). Returns the exit
// code.
int run_program(const ProgramOptions& options);

// A later start of the program handed over: when `panel` exists it is shown, then focused,
// each failure ignored; otherwise nothing happens. `mini` is never touched.
void on_second_instance(platform::WindowHost& windows);

// The window-event rule: a close request on `panel` is prevented and the window hidden (a
// failure to hide ignored), so it and its page live on; nothing else is intercepted. True
// when the event was prevented. When the page of `mini` ends, the pet's rectangles and shape
// are forgotten until the page sends them again.
bool on_window_event(app::AppHandle& app, platform::WindowHost& windows, std::string_view label,
                     platform::WindowEvent event);

}  // namespace nimbet::program
