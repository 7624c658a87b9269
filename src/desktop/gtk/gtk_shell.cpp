#include "desktop/gtk/gtk_shell.h"

#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>

#include "app/app_config.h"
#include "core/embedded_file.h"
#include "desktop/gtk/gtk_folder_picker.h"
#include "desktop/gtk/gtk_tray_host.h"
#include "desktop/gtk/gtk_window_host.h"
#include "desktop/gtk/ui_thread.h"
#include "platform/own_environment.h"

namespace nimbet::desktop::gtk {

namespace {

// Emits from any thread, run in the pages on the GTK thread.
class PageEventSink final : public EventSink {
 public:
  PageEventSink(UiThread& ui, GtkWindowHost& windows) : ui_(ui), windows_(windows) {}
  void emit_text(std::string_view event, std::string payload_json) override {
    post({}, event, std::move(payload_json));
  }
  void emit_text_to(std::string_view window, std::string_view event, std::string payload_json) override {
    post(window, event, std::move(payload_json));
  }

 private:
  void post(std::string_view window, std::string_view event, std::string payload) {
    ui_.post([w = &windows_, label = std::string(window), name = std::string(event), payload = std::move(payload)] {
      w->emit_to_pages(label, name, payload);
    });
  }
  UiThread& ui_;
  GtkWindowHost& windows_;
};

void set_default_icon() {
  auto png = find_embedded(embedded_icon_files(), "window-32.png");
  if (!png) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
  }
  g_object_unref(loader);
}

class GtkShell final : public Shell {
 public:
  GtkShell()
      : windows_(std::make_shared<GtkWindowHost>(ui_)),
        events_(ui_, *windows_),
        folder_picker_(make_gtk_folder_picker(ui_, *windows_)) {}
  ~GtkShell() override {
    if (loop_) g_main_loop_unref(loop_);
  }

  Status open_display() override {
    gdk_set_allowed_backends("x11");
    g_set_prgname("nimbet");
    g_set_application_name(std::string(app::kProductName).c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = std::getenv("DISPLAY");
      if (!display || !*display) return fail("cannot open an X display: DISPLAY is not set");
      return fail(std::string("cannot open the X display \"") + display + "\"");
    }
    set_default_icon();
    windows_->init(events_);
    GtkSettings* settings = gtk_settings_get_default();
    for (const char* property : {"notify::gtk-theme-name", "notify::gtk-application-prefer-dark-theme"}) {
      g_signal_connect(settings, property, G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                         static_cast<GtkWindowHost*>(self)->system_theme_changed();
                       }),
                       windows_.get());
    }
    loop_ = g_main_loop_new(nullptr, FALSE);
    return {};
  }

  std::shared_ptr<platform::WindowHost> windows() override { return windows_; }
  platform::TrayHost& tray() override { return tray_; }
  EventSink& page_events() override { return events_; }
  std::shared_ptr<tmux::FolderPicker> folder_picker() override { return folder_picker_; }
  void connect(app::CommandBridge& bridge, std::shared_ptr<const LocalFileScope> files) override {
    windows_->connect(bridge, std::move(files));
  }
  void post(std::function<void()> fn) override { ui_.post(std::move(fn)); }

  int run() override {
    if (!loop_) return 1;
    g_main_loop_run(loop_);
    ui_.close();
    return code_.load();
  }

  void quit(int code) override {
    // Through the loop, so a quit that comes before run() still ends it.
    ui_.post([this, code] {
      code_.store(code);
      g_main_loop_quit(loop_);
    });
  }

 private:
  UiThread ui_;
  std::shared_ptr<GtkWindowHost> windows_;
  PageEventSink events_;
  std::shared_ptr<tmux::FolderPicker> folder_picker_;
  GtkTrayHost tray_;
  GMainLoop* loop_ = nullptr;
  std::atomic<int> code_{0};
};

}  // namespace

std::unique_ptr<Shell> make_gtk_shell() { return std::make_unique<GtkShell>(); }

void prepare_process_environment() {
  // WebKit's own allocator hands freed memory back from a thread in each of its processes
  // that wakes every 100 ms while anything allocates, and the pet's frames always do: about
  // a sixth of the program's CPU while the pet plays. Under this variable WebKit's processes
  // use the C library's allocator, which has no such thread (and do without the allocator's
  // hardening against hostile scripts: they only ever show our own pages). This process has
  // chosen before main runs; the programs we start do not inherit the variable.
  platform::set_own_variable("Malloc", "1");
}

}  // namespace nimbet::desktop::gtk
