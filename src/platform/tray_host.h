// The tray icon and its menu. Linux: an AppIndicator (StatusNotifierItem over D-Bus) from
// src/desktop/gtk; the fake in platform/fake records what was built and replays clicks.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace nimbet::platform {

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TraySpec {
  std::string id;                 // the item's identifier on the bus
  std::string title;              // shown where a tooltip would be
  std::filesystem::path icon_png; // a PNG file (AppIndicator takes a path)
  std::vector<TrayMenuItem> items;  // in order, all enabled, no separators
};

enum class MouseButton { Left, Middle, Right };
enum class IconEventKind { Press, Release, DoubleClick, Enter, Move, Leave };
struct TrayIconEvent {
  IconEventKind kind = IconEventKind::Release;
  MouseButton button = MouseButton::Left;
};

// Both handlers are called on the window system's thread.
using TrayMenuHandler = std::function<void(std::string_view item_id)>;
using TrayIconHandler = std::function<void(const TrayIconEvent& event)>;

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Builds the icon with its menu and registers the handlers; once per program. Runs on the
  // window system's thread.
  virtual Status build(const TraySpec& spec, TrayMenuHandler on_menu, TrayIconHandler on_icon) = 0;
};

}  // namespace nimbet::platform
