// The window operations a page may call on its own window, under names with the "host."
// prefix (no named command has it), arguments as one JSON object:
//
//   host.app_version    {}                                  "0.1.0"
//   host.emit           {event, payload?, target?}          null; to every window (the sender's
//                                                           too), or to the window `target`
//   host.theme          {}                                  "light" or "dark"
//   host.set_theme      {theme: "light"|"dark"|"system"}    null
//   host.outer_position {}                                  {x, y}, physical pixels
//   host.inner_size     {}                                  {width, height}, physical pixels
//   host.scale_factor   {}                                  a number
//   host.start_dragging {}                                  null, once the left button is up
//   host.file_url       {path}                              the nimbet-file:// address of a
//                                                           file in a registered folder
//   host.copy_text      {text}                              null; the text is on the clipboard
//   host.sprite_frame   {sheet?, box?, frame?}              null; the frame of a sprite sheet the
//                                                           window shows in box [x, y, w, h]
//                                                           (logical), its shape without a
//                                                           compositor; no sheet: no sprite
//
// Every other "host." name is refused (resizing, moving or pinning a window from the page
// among them). The window system tells each page about its own window with the events
// "window:moved" {x, y}, "window:resized" {width, height}, "window:focus" true/false and
// "window:theme" "light"/"dark".
#pragma once
#include <string_view>

#include "app/lib.h"
#include "core/event_sink.h"
#include "desktop/web_content.h"
#include "platform/window_host.h"

namespace nimbet::desktop {

inline constexpr std::string_view kHostPrefix = "host.";

struct HostContext {
  platform::WindowHost& windows;
  EventSink& events;
  const LocalFileScope& files;
};

// False for a name without the prefix (a named command for the bridge). Otherwise answers
// `reply` exactly once (host.start_dragging later, from the window system's thread) and
// returns true. `window` is the calling window's label.
bool handle_host_call(const HostContext& ctx, std::string_view window, std::string_view cmd,
                      std::string_view args_json, const app::ReplyFn& reply);

}  // namespace nimbet::desktop
