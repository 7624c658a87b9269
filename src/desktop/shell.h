// The window system as the desktop program drives it: the display, the main loop on the
// main thread, the windows, the tray and the pages' events. Linux: GTK 3 under X11
// (desktop/gtk/gtk_shell.h), made by the program's `main`.
#pragma once
#include <functional>
#include <memory>

#include "app/lib.h"
#include "core/error.h"
#include "core/event_sink.h"
#include "desktop/web_content.h"
#include "platform/tray_host.h"
#include "platform/window_host.h"
#include "tmux/folder_picker.h"

namespace nimbet::desktop {

class Shell {
 public:
  virtual ~Shell() = default;
  // Connects to the display; the error names it. Must come first, on the main thread.
  virtual Status open_display() = 0;
  virtual std::shared_ptr<platform::WindowHost> windows() = 0;
  virtual platform::TrayHost& tray() = 0;
  // Emits reach the pages: from any thread, carried to the window system's thread.
  virtual EventSink& page_events() = 0;
  // The window system's folder chooser ("Open Project").
  virtual std::shared_ptr<tmux::FolderPicker> folder_picker() = 0;
  // Where the pages' calls go: "host." operations first, then the bridge. Set before the
  // first window is created; both outlive the shell's main loop.
  virtual void connect(app::CommandBridge& bridge, std::shared_ptr<const LocalFileScope> files) = 0;
  // Runs `fn` on the window system's thread, later (from any thread).
  virtual void post(std::function<void()> fn) = 0;
  // Runs the main loop until quit; returns the code given to quit. Afterwards calls that would
  // need the window system fail.
  virtual int run() = 0;
  // Ends the main loop (from any thread).
  virtual void quit(int code) = 0;
};

using ShellFactory = std::function<std::unique_ptr<Shell>()>;

}  // namespace nimbet::desktop
