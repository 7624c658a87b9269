#include "desktop/gtk/gtk_tray_host.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <vector>

namespace nimbet::desktop::gtk {

struct GtkTrayHost::State {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  platform::TrayMenuHandler on_menu;
  platform::TrayIconHandler on_icon;
  std::vector<std::unique_ptr<std::string>> ids;  // user data of the items' signals
};

GtkTrayHost::GtkTrayHost() : state_(std::make_unique<State>()) {}

GtkTrayHost::~GtkTrayHost() {
  if (state_->indicator) g_object_unref(state_->indicator);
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

  // AppIndicator takes an icon by name from a theme folder: the PNG's own folder.
  const std::string folder = spec.icon_png.parent_path().string();
  const std::string name = spec.icon_png.stem().string();
  state_->indicator = app_indicator_new_with_path(spec.id.c_str(), name.c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
  if (!state_->indicator) return fail("cannot create the tray icon");
  app_indicator_set_title(state_->indicator, spec.title.c_str());
  app_indicator_set_menu(state_->indicator, GTK_MENU(state_->menu));
  app_indicator_set_status(state_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

}  // namespace nimbet::desktop::gtk
