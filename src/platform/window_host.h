// The desktop program's windows as GUI-free code sees them. Each window has a label ("mini",
// "panel"), shows one page of the embedded web UI and lives until the program ends, unless a
// close request that nobody prevents destroys it.
//
// Threads: every method may be called from any thread. On the window system's thread a call
// runs at once; from another thread it is carried to that thread and waits for the outcome
// (the window system's thread never waits for other threads). After the window system has
// stopped, calls fail.
//
// Units: logical pixels, unless the name says physical (logical times the scale factor).
//
// Linux: GTK 3 and WebKitGTK under X11 (src/desktop/gtk); the fake in platform/fake records
// each window's properties.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace nimbet::platform {

// A window's theme: following the system, or set to light or dark.
enum class WindowTheme { System, Light, Dark };

struct WindowSpec {
  std::string label;  // unique; also the X11 WM_WINDOW_ROLE
  std::string page;   // page of the embedded web UI with its fragment: "index.html#/panel"
  std::string title;
  int width = 800, height = 600;              // inner size
  int min_width = 0, min_height = 0;          // 0: no minimum
  std::optional<int> x, y;                    // both or neither; neither: centred on the screen
  bool visible = true;                        // shown and focused at creation
  bool decorated = true;
  bool resizable = true;
  bool keep_above = false;
  bool skip_taskbar = false;                  // also left out of pagers
  bool transparent = false;                   // RGBA visual, transparent page background
  WindowTheme theme = WindowTheme::System;
};

struct PhysicalPoint {
  int x = 0, y = 0;
};
struct PhysicalSize {
  int width = 0, height = 0;
};
// A rectangle in logical pixels, relative to the window's client area.
struct LogicalRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const LogicalRect&) const = default;
};

// One frame of a sprite sheet as a transparent window's page shows it: frame `frame` (row *
// columns + column) of the sheet at address `sheet`, in `box`.
struct DrawnSprite {
  std::string sheet;
  LogicalRect box;
  int frame = 0;
  bool operator==(const DrawnSprite&) const = default;
};

// A window's look and behaviour that may change after creation.
struct WindowChrome {
  bool decorated = true;  // an undecorated X11 window also has no shadow
  bool resizable = true;
  bool keep_above = false;
  bool skip_taskbar = false;
};

// PageEnded: the process that ran the window's page ended (a crash, the kernel's memory
// killer); the host loads the page again on its own, a few times in a row at most. Until the
// page sets them again, a transparent window has no drawn parts and lets the mouse through.
enum class WindowEvent { CloseRequested, PageEnded };

// Called on the window system's thread for each window event; true prevents what the event
// would do (a close request destroys the window unless prevented; a page end does nothing to
// prevent).
using WindowEventHandler = std::function<bool(std::string_view label, WindowEvent event)>;

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Builds the window and loads its page; fails when the label is taken.
  virtual Status create(const WindowSpec& spec) = 0;
  virtual bool exists(std::string_view label) = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  // Gives the window the keyboard focus.
  virtual Status focus(std::string_view label) = 0;
  // Moves the window's top-left corner.
  virtual Status set_position(std::string_view label, int x, int y) = 0;
  // Sets the inner size (a window that cannot be resized included).
  virtual Status set_size(std::string_view label, int width, int height) = 0;
  virtual Status set_chrome(std::string_view label, const WindowChrome& chrome) = 0;
  virtual Result<bool> visible(std::string_view label) = 0;

  // ---- physical pixels ---------------------------------------------------------------------
  virtual Result<PhysicalSize> outer_size(std::string_view label) = 0;
  virtual Result<PhysicalPoint> inner_position(std::string_view label) = 0;
  virtual Status set_physical_size(std::string_view label, PhysicalSize size) = 0;
  virtual Status set_physical_position(std::string_view label, PhysicalPoint position) = 0;
  // The cursor on the desktop; fails when it cannot be read (on another screen, say).
  virtual Result<PhysicalPoint> cursor_position() = 0;

  // True: mouse input passes through the window to what lies below; false: it takes it again.
  virtual Status set_ignore_cursor_events(std::string_view label, bool ignore) = 0;

  // The parts of a transparent window that its page draws. Without a compositing manager the
  // window shows only these and the desktop shows elsewhere (transparency needs a compositor);
  // with one the whole window shows, its transparent pixels letting the desktop through. The
  // window follows a compositor starting or stopping. Until the first call a transparent
  // window without a compositor shows nothing.
  virtual Status set_drawn_rects(std::string_view label, std::vector<LogicalRect> rects) = 0;
  // A sprite the page draws besides those parts: without a compositing manager the window also
  // shows the frame's own pixels where the window system knows the sheet's shapes (sheets it
  // served scaled), its whole box where not. Nothing clears it.
  virtual Status set_drawn_sprite(std::string_view label, std::optional<DrawnSprite> sprite) = 0;

  // Runs `tick` after `first` on the window system's thread, then again after each wait it
  // returns, for as long as the window system runs.
  virtual void every(std::chrono::milliseconds first, std::function<std::chrono::milliseconds()> tick) = 0;

  // The handler of window events, set once before the first window exists.
  virtual void set_event_handler(WindowEventHandler handler) = 0;

  // ---- what a page may ask of its own window --------------------------------------------
  // The theme in effect: Light or Dark (a window following the system reads the system's).
  virtual Result<WindowTheme> theme(std::string_view label) = 0;
  virtual Status set_theme(std::string_view label, WindowTheme theme) = 0;
  // Outer position (frame included) and inner size, physical pixels; the scale factor.
  virtual Result<PhysicalPoint> outer_position(std::string_view label) = 0;
  virtual Result<PhysicalSize> inner_size(std::string_view label) = 0;
  virtual Result<double> scale_factor(std::string_view label) = 0;
  // Lets the user move the window with the mouse while the left button is held; `done` is
  // called once the button is up again (at once when it is not down), or with the failure.
  virtual void start_dragging(std::string_view label, std::function<void(Status)> done) = 0;
  // Puts the text on the clipboard.
  virtual Status copy_text(std::string_view text) = 0;
};

}  // namespace nimbet::platform
