#include "desktop/gtk/gtk_tray_host.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>
#include <vector>

namespace nimbet::desktop::gtk {

namespace {

// Where no StatusNotifierItem host runs but an XEmbed tray does (tint2, stalonetray), the
// indicator falls back to a GtkStatusIcon. The library's own fallback names that icon after
// GTK has realized it, and GTK then realizes it again in a state that logs a critical; ours
// leaves the name alone and pops the indicator's menu up on a click, as the library does.
struct NimbetIndicator {
  AppIndicator parent;
};
struct NimbetIndicatorClass {
  AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(NimbetIndicator, nimbet_indicator, APP_INDICATOR_TYPE)

// GtkStatusIcon is deprecated, yet it is GTK 3's only way into an XEmbed tray.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void pop_up_menu(GtkStatusIcon*, gpointer indicator) {
  if (GtkMenu* menu = app_indicator_get_menu(APP_INDICATOR(indicator))) gtk_menu_popup_at_pointer(menu, nullptr);
}

void pop_up_menu_at(GtkStatusIcon* icon, guint, guint, gpointer indicator) { pop_up_menu(icon, indicator); }

GtkStatusIcon* status_icon_fallback(AppIndicator* indicator) {
  // The icon is the PNG the indicator names in its own theme folder (GtkTrayHost::build).
  const char* folder = app_indicator_get_icon_theme_path(indicator);
  const char* name = app_indicator_get_icon(indicator);
  const std::string png = std::string(folder ? folder : "") + "/" + (name ? name : "") + ".png";
  GtkStatusIcon* icon = gtk_status_icon_new_from_file(png.c_str());
  if (const char* title = app_indicator_get_title(indicator)) {
    gtk_status_icon_set_title(icon, title);
    gtk_status_icon_set_tooltip_text(icon, title);
  }
  gtk_status_icon_set_visible(icon, app_indicator_get_status(indicator) != APP_INDICATOR_STATUS_PASSIVE);
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_STATUS,
                   G_CALLBACK(+[](AppIndicator* self, const gchar*, gpointer status_icon) {
                     gtk_status_icon_set_visible(GTK_STATUS_ICON(status_icon),
                                                 app_indicator_get_status(self) != APP_INDICATOR_STATUS_PASSIVE);
                   }),
                   icon);
  g_signal_connect(icon, "activate", G_CALLBACK(pop_up_menu), indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(pop_up_menu_at), indicator);
  return icon;
}

void status_icon_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  g_signal_handlers_disconnect_by_data(indicator, icon);
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

void nimbet_indicator_class_init(NimbetIndicatorClass* klass) {
  klass->parent_class.fallback = status_icon_fallback;
  klass->parent_class.unfallback = status_icon_unfallback;
}

void nimbet_indicator_init(NimbetIndicator*) {}

}  // namespace

struct GtkTrayHost::State {
  AppIndicator* indicator = nullptr;
  GDBusConnection* bus = nullptr;
  GtkWidget* menu = nullptr;
  platform::TrayMenuHandler on_menu;
  platform::TrayIconHandler on_icon;
  std::vector<std::unique_ptr<std::string>> ids;  // user data of the items' signals
};

GtkTrayHost::GtkTrayHost() : state_(std::make_unique<State>()) {}

GtkTrayHost::~GtkTrayHost() {
  if (state_->indicator) g_object_unref(state_->indicator);
  if (state_->bus) g_object_unref(state_->bus);
}

Status GtkTrayHost::build(const platform::TraySpec& spec, platform::TrayMenuHandler on_menu,
                          platform::TrayIconHandler on_icon) {
  if (state_->indicator) return fail("the tray exists already");
  state_->on_menu = std::move(on_menu);
  state_->on_icon = std::move(on_icon);
  state_->menu = gtk_menu_new();
  for (const auto& item : spec.items) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
    state_->ids.push_back(std::make_unique<std::string>(item.id));
    g_object_set_data(G_OBJECT(mi), "nimbet-host", state_.get());
    g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer id) {
                       auto* state = static_cast<State*>(g_object_get_data(G_OBJECT(mi), "nimbet-host"));
                       state->on_menu(*static_cast<std::string*>(id));
                     }),
                     state_->ids.back().get());
    gtk_menu_shell_append(GTK_MENU_SHELL(state_->menu), mi);
  }
  gtk_widget_show_all(state_->menu);

  // The indicator reaches the session bus asynchronously and may ask the tray's watcher before
  // it has the connection; the shared connection made here first is the one it gets at once.
  if (!state_->bus) state_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // AppIndicator takes an icon by name from a theme folder: the PNG's own folder.
  const std::string folder = spec.icon_png.parent_path().string();
  const std::string name = spec.icon_png.stem().string();
  state_->indicator = APP_INDICATOR(g_object_new(nimbet_indicator_get_type(), "id", spec.id.c_str(), "category",
                                                 "ApplicationStatus", "icon-name", name.c_str(), "icon-theme-path",
                                                 folder.c_str(), nullptr));
  if (!state_->indicator) return fail("cannot create the tray icon");
  app_indicator_set_title(state_->indicator, spec.title.c_str());
  app_indicator_set_menu(state_->indicator, GTK_MENU(state_->menu));
  app_indicator_set_status(state_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

}  // namespace nimbet::desktop::gtk
