/*
 * Wraps the tmux bridge's operations in the table of callbacks that the phone side calls. The
 * session callbacks share ownership of the bridge, so it lives as long as a copy of them does,
 * while the two error callbacks need neither bridge nor timer.
 */
#include "tmux/tmux_phone_control.h"

#include "tmux/tmux_bridge_control.h"
#include "tmux/tmux_control.h"

namespace nimbet::tmux {

namespace asio = boost::asio;

phone::TerminalControl phone_terminal_control(std::shared_ptr<TmuxBridge> bridge, Timer& timer) {
  phone::TerminalControl t;
  // Copied into the callbacks as a bare pointer, which does not keep the timer alive.
  Timer* clock = &timer;
  t.send_text = [bridge, clock](std::string session, std::string text) {
    return send_text(*bridge, *clock, std::move(session), std::move(text));
  };
  // Only key 0 interrupts; any other value, negative ones included, clears the line.
  t.send_control_keys = [bridge](std::string session, int key) {
    return send_control_keys(*bridge, std::move(session), key == 0 ? ControlKey::Interrupt : ControlKey::ClearLine);
  };
  t.read_input_line = [bridge, clock](std::string session) {
    return read_session_input_line(*bridge, *clock, std::move(session));
  };
  t.open_picker = [bridge, clock](std::string session, std::string command) {
    return open_picker(*bridge, *clock, std::move(session), std::move(command));
  };
  // A coroutine of its own because it unwraps the selection and passes on just next_level. It
  // reads its captures through the closure, so the stored callback must outlive the awaitable.
  t.select_picker_option = [bridge, clock](std::string session,
                                           int32_t index) -> asio::awaitable<Result<std::optional<std::vector<PickerOption>>>> {
    auto selected = co_await select_picker_option(*bridge, *clock, std::move(session), index);
    if (!selected) co_return fail(selected.error());
    co_return std::move(selected->next_level);
  };
  t.cancel_picker = [bridge, clock](std::string session) { return cancel_picker(*bridge, *clock, std::move(session)); };
  t.errors.classify = [](const std::optional<std::string>& error) {
    return static_cast<int32_t>(classify_tmux_error(error));
  };
  t.errors.toast = [](const app::AppHandle& app, std::string_view title, std::string_view error,
                      std::string_view tone) { tmux_error_message(app, title, error, tone); };
  return t;
}

}  // namespace nimbet::tmux
