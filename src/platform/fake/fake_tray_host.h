// A TrayHost in memory: keeps what was built and lets a test click menu items and the icon.
#pragma once
#include <mutex>
#include <optional>

#include "platform/tray_host.h"

namespace nimbet::platform {

class FakeTrayHost final : public TrayHost {
 public:
  Status build(const TraySpec& spec, TrayMenuHandler on_menu, TrayIconHandler on_icon) override {
    std::lock_guard lk(mu_);
    if (failure_) return std::unexpected(*failure_);
    spec_ = spec;
    on_menu_ = std::move(on_menu);
    on_icon_ = std::move(on_icon);
    return {};
  }
  void fail_with(std::string error) { failure_ = std::move(error); }
  std::optional<TraySpec> spec() const {
    std::lock_guard lk(mu_);
    return spec_;
  }
  void click(std::string_view item_id) { on_menu_(item_id); }
  void icon_event(const TrayIconEvent& e) { on_icon_(e); }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> failure_;
  std::optional<TraySpec> spec_;
  TrayMenuHandler on_menu_;
  TrayIconHandler on_icon_;
};

}  // namespace nimbet::platform
