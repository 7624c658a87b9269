// A WindowHost in memory: it records each window's properties and every call in order, fails
// the operations a test names, and plays close requests through the event handler.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window_host.h"

namespace nimbet::platform {

class FakeWindowHost final : public WindowHost {
 public:
  struct Window {
    WindowSpec spec;
    bool visible = false;
    int focused = 0;  // how many times it was given the focus
    int x = 0, y = 0;           // logical
    int width = 0, height = 0;  // logical, as created
    // Set by the physical setters, cleared by the logical ones: then they are the truth.
    std::optional<PhysicalPoint> physical_position;
    std::optional<PhysicalSize> physical_size;
    WindowChrome chrome;
    bool ignores_cursor = false;
    std::optional<std::vector<LogicalRect>> drawn;  // none before the first set_drawn_rects
    std::optional<DrawnSprite> sprite;
    WindowTheme theme = WindowTheme::System;
  };

  Status create(const WindowSpec& spec) override;
  bool exists(std::string_view label) override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status focus(std::string_view label) override;
  Status set_position(std::string_view label, int x, int y) override;
  Status set_size(std::string_view label, int width, int height) override;
  Status set_chrome(std::string_view label, const WindowChrome& chrome) override;
  Result<bool> visible(std::string_view label) override;
  Result<PhysicalSize> outer_size(std::string_view label) override;
  Result<PhysicalPoint> inner_position(std::string_view label) override;
  Status set_physical_size(std::string_view label, PhysicalSize size) override;
  Status set_physical_position(std::string_view label, PhysicalPoint position) override;
  Result<PhysicalPoint> cursor_position() override;
  Status set_ignore_cursor_events(std::string_view label, bool ignore) override;
  Status set_drawn_rects(std::string_view label, std::vector<LogicalRect> rects) override;
  Status set_drawn_sprite(std::string_view label, std::optional<DrawnSprite> sprite) override;
  void every(std::chrono::milliseconds first, std::function<std::chrono::milliseconds()> tick) override;
  void set_event_handler(WindowEventHandler handler) override;

  Result<WindowTheme> theme(std::string_view label) override;
  Status set_theme(std::string_view label, WindowTheme theme) override;
  Result<PhysicalPoint> outer_position(std::string_view label) override;
  Result<PhysicalSize> inner_size(std::string_view label) override;
  Result<double> scale_factor(std::string_view label) override;
  void start_dragging(std::string_view label, std::function<void(Status)> done) override;
  Status copy_text(std::string_view text) override;

  // ---- for tests ----------------------------------------------------------------------
  // Operation "create", "show", "hide", "focus", "set_position", "set_theme", ... fails with
  // `error` from now on (for any window).
  void fail(std::string op, std::string error);
  void stop_failing(std::string_view op);
  // Runs every `every` tick once, as its wait ending would; each keeps the wait it returns.
  void run_timers();
  // The wait before each timer's next tick.
  std::vector<std::chrono::milliseconds> timer_periods() const;
  // A close request as the window system would send it: the handler decides; unless it
  // prevents it, the window is destroyed. Returns whether it was prevented.
  bool request_close(std::string_view label);
  // The window's page ended, as the window system would tell: a transparent window loses its
  // drawn parts and lets the mouse through, then the handler hears it.
  void end_page(std::string_view label);
  std::optional<Window> window(std::string_view label) const;
  // "show panel", "focus panel", ... in call order (failed calls included).
  std::vector<std::string> calls() const;
  void clear_calls();
  std::vector<std::string> clipboard() const;
  WindowTheme system_theme = WindowTheme::Light;
  double scale = 1.0;
  // The cursor that cursor_position reads; none: it fails.
  std::optional<PhysicalPoint> cursor;

 private:
  Status op(std::string_view name, std::string_view label, std::string_view detail = {});
  mutable std::mutex mu_;
  std::map<std::string, Window, std::less<>> windows_;
  std::map<std::string, std::string, std::less<>> failures_;
  std::vector<std::string> calls_;
  std::vector<std::string> clipboard_;
  WindowEventHandler handler_;
  std::vector<std::pair<std::chrono::milliseconds, std::function<std::chrono::milliseconds()>>> timers_;
};

}  // namespace nimbet::platform
