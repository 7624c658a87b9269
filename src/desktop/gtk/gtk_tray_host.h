// The tray on Linux: an AppIndicator, which a desktop shows as a StatusNotifierItem on the
// session bus, or, where only an XEmbed tray runs, a status icon of our own that pops the same
// menu up on a click. Its menu's items call the menu handler. The item has no Activate method
// and hosts pop the menu up on a click, so no icon event reaches the icon handler here.
#pragma once
#include <memory>

#include "platform/tray_host.h"

namespace nimbet::desktop::gtk {

class GtkTrayHost final : public platform::TrayHost {
 public:
  GtkTrayHost();
  ~GtkTrayHost() override;
  Status build(const platform::TraySpec& spec, platform::TrayMenuHandler on_menu,
               platform::TrayIconHandler on_icon) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nimbet::desktop::gtk
