// The windows of the desktop program on GTK 3 and WebKitGTK 4.1 under X11: one web view per
// window showing an embedded page, the pages' calls (the "host." operations, then the
// command bridge) and events, the nimbet:// and nimbet-file:// schemes.
//
// Everything here runs on the GTK thread; the WindowHost methods carry calls from other
// threads there (ui_thread.h).
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/lib.h"
#include "core/event_sink.h"
#include "desktop/gtk/ui_thread.h"
#include "desktop/sheet_scale.h"
#include "desktop/web_content.h"
#include "platform/window_host.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GtkWindow GtkWindow;

namespace nimbet::desktop::gtk {

struct PageWindow;

class GtkWindowHost final : public platform::WindowHost {
 public:
  explicit GtkWindowHost(UiThread& ui);
  ~GtkWindowHost() override;

  // After gtk_init, on the GTK thread: the web context with both schemes.
  void init(EventSink& page_events);
  void connect(app::CommandBridge& bridge, std::shared_ptr<const LocalFileScope> files);

  Status create(const platform::WindowSpec& spec) override;
  bool exists(std::string_view label) override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status focus(std::string_view label) override;
  Status set_position(std::string_view label, int x, int y) override;
  Status set_size(std::string_view label, int width, int height) override;
  Status set_chrome(std::string_view label, const platform::WindowChrome& chrome) override;
  Result<bool> visible(std::string_view label) override;
  Result<platform::PhysicalSize> outer_size(std::string_view label) override;
  Result<platform::PhysicalPoint> inner_position(std::string_view label) override;
  Status set_physical_size(std::string_view label, platform::PhysicalSize size) override;
  Status set_physical_position(std::string_view label, platform::PhysicalPoint position) override;
  Result<platform::PhysicalPoint> cursor_position() override;
  Status set_ignore_cursor_events(std::string_view label, bool ignore) override;
  Status set_drawn_rects(std::string_view label, std::vector<platform::LogicalRect> rects) override;
  Status set_drawn_sprite(std::string_view label, std::optional<platform::DrawnSprite> sprite) override;
  void every(std::chrono::milliseconds first, std::function<std::chrono::milliseconds()> tick) override;
  void set_event_handler(platform::WindowEventHandler handler) override;

  Result<platform::WindowTheme> theme(std::string_view label) override;
  Status set_theme(std::string_view label, platform::WindowTheme theme) override;
  Result<platform::PhysicalPoint> outer_position(std::string_view label) override;
  Result<platform::PhysicalSize> inner_size(std::string_view label) override;
  Result<double> scale_factor(std::string_view label) override;
  void start_dragging(std::string_view label, std::function<void(Status)> done) override;
  Status copy_text(std::string_view text) override;

  UiThread& ui() { return ui_; }
  // GTK thread: the toplevel of `label` while it is shown, else none (a dialog's parent).
  GtkWindow* shown_toplevel(std::string_view label);

  // GTK thread: runs the event script in every window (`label` empty) or in one.
  void emit_to_pages(const std::string& label, const std::string& event, const std::string& payload_json);
  // GTK thread: the system's theme changed; windows that follow it are told.
  void system_theme_changed();
  // GTK thread: a compositing manager started or stopped; transparent windows take the shape
  // that suits it.
  void composited_changed();

  // ---- called by the GTK signal handlers (GTK thread) -----------------------------------
  bool on_close_request(PageWindow& w);
  void on_destroyed(PageWindow& w);
  void on_page_call(PageWindow& w, const std::string& cmd, const std::string& args_json, app::ReplyFn reply);
  void on_configure(PageWindow& w);
  void on_focus(PageWindow& w, bool focused);
  // A transparent window's page hears whether the window is shaped (no compositor).
  void tell_shaped(PageWindow& w);
  // The window's web process ended (`reason`: a WebKitWebProcessTerminationReason): the page
  // is loaded again after a short wait, a few times in a row at most.
  void on_page_ended(PageWindow& w, int reason);
  void serve_app_request(void* request);
  // The shapes of the frames of a sheet served scaled at address `uri`; the windows showing
  // it take them. The last few sheets are kept.
  void remember_sheet_shapes(std::string uri, std::shared_ptr<const SheetShapes> shapes);
  const SheetShapes* sheet_shapes(std::string_view uri) const;
  void serve_file_request(void* request);

 private:
  PageWindow* find(std::string_view label);
  // Runs `fn` with the window of `label` on the GTK thread; "window <label> not found" without.
  template <class T>
  Result<T> on_window(std::string_view label, std::function<Result<T>(PageWindow&)> fn) {
    return ui_.call<T>([&]() -> Result<T> {
      PageWindow* w = find(label);
      if (!w) return fail("window " + std::string(label) + " not found");
      return fn(*w);
    });
  }
  platform::WindowTheme resolved_theme(const PageWindow& w) const;

  UiThread& ui_;
  EventSink* page_events_ = nullptr;
  app::CommandBridge* bridge_ = nullptr;
  std::shared_ptr<const LocalFileScope> files_;
  WebKitWebContext* context_ = nullptr;
  void* screen_ = nullptr;  // the GdkScreen whose compositor is followed
  // GL would be drawn by the CPU: accelerated compositing brings nothing but its cost.
  bool software_gl_ = false;
  platform::WindowEventHandler handler_;
  std::map<std::string, std::unique_ptr<PageWindow>, std::less<>> windows_;
  std::vector<std::pair<std::string, std::shared_ptr<const SheetShapes>>> sheet_shapes_;  // oldest first
};

}  // namespace nimbet::desktop::gtk
