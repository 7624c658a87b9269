// Error kinds of tmux actions (sent to the phone with every terminal reply) and the toast
// that shows a failed terminal action on the desktop.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"

namespace nimbet::tmux {

enum class TmuxErrorKind : int32_t {
  None = 0,
  TmuxMissing = 1,
  SessionGone = 2,
  NotControllable = 3,
  NoOptions = 5,  // 4 is never produced
  TimedOut = 6,
  Other = 7,
};

// ASCII-only lower-casing, then the first test that holds: spawn failure or "no such file
// or directory" with "tmux"; session/pane gone; not bound or not controllable; no options;
// timed out; anything else is Other. No text is None.
TmuxErrorKind classify_tmux_error(const std::optional<std::string>& error);

// The toast description of an error text: a fixed text for each recognised kind, the error
// text itself (unchanged) for any other.
std::string tmux_error_description(std::string_view error);

// Each carriage return and each line feed becomes one blank.
std::string flatten_newlines(std::string_view text);

inline constexpr std::string_view kNoPickerShown = "未弹出选择菜单（请确认该会话当前空闲、停在输入提示处再试）";
inline constexpr std::string_view kPickerClosed = "菜单已关闭";
inline constexpr std::string_view kNoSuchOption = "选项不存在";

// Emits one `server:toast` {msg: title, description, tone} to all windows.
void tmux_error_message(const app::AppHandle& app, std::string_view title, std::string_view error,
                        std::string_view tone);

}  // namespace nimbet::tmux
