/*
 * Drives the tmux pane of a bound agent session: types lines, sends control bytes, and opens,
 * steps through and closes the tool's menus. Sending text or control keys and handling pickers go
 * through take_control, which holds the binding's send lock until the operation ends, so that
 * their keys do not mix. What the tool shows is known only from captured pane text, hence the
 * polling and the fixed waits. When tmux reports the pane gone, the binding loses control and the
 * change is persisted.
 */
#include "tmux/tmux_bridge_control.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "core/timer_wait.h"
#include "tmux/tmux_control.h"
#include "tmux/tmux_command.h"
#include "tmux/tmux_live.h"
#include "tmux/tmux_persist.h"
#include "tools/tool_profiles.h"

// GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace nimbet::tmux {

namespace asio = boost::asio;

std::optional<nlohmann::json> binding_slash_profile(const TmuxBridge& bridge, std::string_view ai_session_id) {
  if (auto fixed = bridge.profile_for_test(ai_session_id)) return fixed;
  auto found = bridge.with_bindings([&](const BindingMap& m) -> std::optional<TmuxBinding> {
    auto it = m.find(ai_session_id);
    if (it == m.end() || !it->second.controllable) return std::nullopt;
    return it->second;
  });
  if (!found) return std::nullopt;
  // The profile is built from the copy, after the bindings lock has been released.
  nlohmann::json profile = tools::slash_commands_json(found->tool);
  // Indexing a JSON array or string by key throws, so a profile that is not an object is returned
  // as it came, without the extra keys.
  if (profile.is_object()) {
    profile["terminal_controllable"] = true;
    if (found->superseded_session_id) profile["superseded_session_id"] = *found->superseded_session_id;
  }
  return profile;
}

void TmuxBridge::set_profile_for_test(std::string ai_session_id, nlohmann::json profile) {
  std::lock_guard lk(test_profiles_mu_);
  test_profiles_[std::move(ai_session_id)] = std::move(profile);
}

std::optional<nlohmann::json> TmuxBridge::profile_for_test(std::string_view ai_session_id) const {
  std::lock_guard lk(test_profiles_mu_);
  if (auto it = test_profiles_.find(ai_session_id); it != test_profiles_.end()) return it->second;
  return std::nullopt;
}

// The result is a snapshot: the binding can be rebound or lose control as soon as the lock is
// released, so the pane still has to be checked.
Result<TmuxBinding> binding_pane_target(const TmuxBridge& bridge, std::string_view ai_session_id) {
  auto found = bridge.with_bindings([&](const BindingMap& m) -> std::optional<TmuxBinding> {
    auto it = m.find(ai_session_id);
    if (it == m.end() || !it->second.controllable) return std::nullopt;
    return it->second;
  });
  if (!found) return fail("session not bound or not controllable");
  return std::move(*found);
}

asio::awaitable<std::optional<std::string>> live_pane_id(TmuxBridge& bridge, std::string tmux_name) {
  // Passing the runner instead of the bridge selects the other overload, which does the lookup;
  // passing the bridge would make this call itself.
  co_return co_await live_pane_id(bridge.runner(), std::move(tmux_name));
}

// Looks up the pane and takes it out of a tmux mode such as copy mode, where keys would go to the
// mode instead of the program in the pane.
asio::awaitable<PaneLookup> ensure_pane_ready_lookup(TmuxBridge& bridge, std::string tmux_name) {
  PaneLookup pane = co_await lookup_live_pane(bridge.runner(), std::move(tmux_name));
  if (pane.state != PaneLookup::State::Live) co_return pane;
  std::vector<std::string> query{"display-message", "-p", "-t", pane.pane_id, "#{pane_in_mode}"};
  Result<std::string> mode = co_await run_tmux(bridge.runner(), std::move(query));
  // A failed query counts as not being in a mode. Neither it nor a failed cancel changes the
  // answer, which stays the live pane found above.
  if (mode && text::trim(*mode) == "1") {
    std::vector<std::string> cancel{"send-keys", "-t", pane.pane_id, "-X", "cancel"};
    auto ignored = co_await run_tmux(bridge.runner(), std::move(cancel));
    (void)ignored;
  }
  co_return pane;
}

asio::awaitable<Result<std::string>> resolve_control_pane(TmuxBridge& bridge, const TmuxBinding& binding) {
  PaneLookup pane = co_await ensure_pane_ready_lookup(bridge, binding.tmux_name);
  // Only None, a definite answer that there is no pane, costs the binding its control. Unknown
  // means that tmux could not be asked, so its error is passed on and the binding stays as it is.
  switch (pane.state) {
    case PaneLookup::State::Live:
      co_return pane.pane_id;
    case PaneLookup::State::Unknown:
      co_return fail(pane.error);
    case PaneLookup::State::None:
      break;
  }
  co_await mark_uncontrollable(bridge, binding.ai_session_id);
  co_return fail("tmux session/pane gone");
}

namespace {

auto control_logger() { return log::get("app_lib::tmux_control"); }

constexpr std::chrono::milliseconds kEnterDelay{200};
constexpr std::chrono::milliseconds kPickerPoll{100};
constexpr std::chrono::milliseconds kInputLinePoll{150};
constexpr std::chrono::milliseconds kCancelPoll{150};
// The poll counts set how long an operation waits, apart from the time of the captures: 40 polls
// of 100 ms give 4 seconds for a menu to open, 15 give 1.5 seconds after a choice, and 5 reads of
// 150 ms give 0.75 seconds for the input line.
constexpr int kOpenPolls = 40;
constexpr int kSelectPolls = 15;
constexpr int kCancelEscapes = 4;
constexpr int kInputLineReads = 5;

// The binding, its send lock (held while this lives) and the pane to act on.
struct Controlled {
  // Members are destroyed in reverse order, so the guard is released while the binding's send_lock
  // pointer still keeps the lock alive. Keep the binding declared before the guard.
  TmuxBinding binding;
  AsyncLock::Guard guard;
  std::string pane;
};

asio::awaitable<Result<Controlled>> take_control(TmuxBridge& bridge, std::string_view ai_session_id) {
  auto binding = binding_pane_target(bridge, ai_session_id);
  if (!binding) co_return fail(binding.error());
  std::shared_ptr<AsyncLock> lock = binding->send_lock;
  // The lock is taken before the pane is looked up: the wait can be long, and a pane checked
  // before it could be gone, or back in a mode, when the keys are sent.
  AsyncLock::Guard guard = co_await lock->acquire();
  auto pane = co_await resolve_control_pane(bridge, *binding);
  if (!pane) co_return fail(pane.error());
  co_return Controlled{std::move(*binding), std::move(guard), std::move(*pane)};
}

asio::awaitable<Status> keys(TmuxBridge& bridge, const std::string& pane, std::vector<std::string> names) {
  // The names go out in one send-keys command, so several keys need a single tmux run. Flags such
  // as "-l" or "-H" have to come first in the list.
  std::vector<std::string> args{"send-keys", "-t", pane};
  args.insert(args.end(), std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
  auto out = co_await run_tmux(bridge.runner(), std::move(args));
  if (!out) co_return fail(out.error());
  co_return Status{};
}

template <class... S>
std::vector<std::string> names(S&&... s) {
  return std::vector<std::string>{std::string(std::forward<S>(s))...};
}

// Types `text` literally ("--" keeps a leading "-" from reading as an option), then Enter.
asio::awaitable<Status> type_line(TmuxBridge& bridge, Timer& timer, const std::string& pane, const std::string& text) {
  // An empty text skips the typing but still sends Enter.
  if (!text.empty()) {
    if (Status typed = co_await keys(bridge, pane, names("-l", "--", text)); !typed) co_return typed;
  }
  // Enter needs a command of its own, because under "-l" tmux would type the word as letters. It
  // follows the text after 200 ms.
  co_await wait_on(timer, kEnterDelay);
  co_return co_await keys(bridge, pane, names("Enter"));
}

// The pane's text; a failed capture reads as empty.
asio::awaitable<std::string> capture(TmuxBridge& bridge, const std::string& pane) {
  auto text = co_await capture_pane(bridge.runner(), pane);
  co_return text ? std::move(*text) : std::string();
}

// Two options and a marked line are required, so a single option-like line in ordinary output is
// not taken for a menu.
bool menu_showing(const PickerMenu& menu) { return menu.options.size() >= 2 && menu.cursor.has_value(); }

// Reduces a menu to its labels, by which select_picker_option tells the old menu from the next
// one.
std::vector<std::string> labels(const std::vector<PickerOption>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back(o.label);
  return out;
}

}  // namespace

asio::awaitable<Status> send_text(TmuxBridge& bridge, Timer& timer, std::string ai_session_id, std::string text) {
  auto control = co_await take_control(bridge, ai_session_id);
  if (!control) co_return fail(control.error());
  // A raw newline could submit the text halfway through, so it goes through flatten_newlines
  // before it is typed.
  const std::string line = flatten_newlines(text);
  if (Status typed = co_await type_line(bridge, timer, control->pane, line); !typed) co_return typed;
  control_logger()->info("[NT_TRACE][tmux:send_text] ai_session={} pane={} len={}", ai_session_id, control->pane,
                         text::char_count(line));
  co_return Status{};
}

asio::awaitable<Status> send_control_keys(TmuxBridge& bridge, std::string ai_session_id, ControlKey key) {
  auto control = co_await take_control(bridge, ai_session_id);
  if (!control) co_return fail(control.error());
  const auto bytes = tools::tool_profile(control->binding.tool).control_keys(static_cast<std::size_t>(key));
  // With "-H" tmux reads each argument as a hexadecimal byte, so byte 3 goes out as "03". The loop
  // uses unsigned char because a signed one above 127 would be formatted as a negative number.
  std::vector<std::string> args{"-H"};
  for (unsigned char b : bytes.value_or("")) args.push_back(fmt::format("{:02x}", b));
  if (Status sent = co_await keys(bridge, control->pane, std::move(args)); !sent) co_return sent;
  control_logger()->info("[NT_TRACE][tmux:send_control] ai_session={} pane={} bytes={}", ai_session_id, control->pane,
                         bytes.value_or("").size());
  co_return Status{};
}

// Takes no send lock, so it does not wait for a running send, and a missing pane leaves the
// binding unchanged. None means there was no pane to read; an empty string means the line stayed
// empty through all the reads.
asio::awaitable<std::optional<std::string>> read_session_input_line(TmuxBridge& bridge, Timer& timer,
                                                                    std::string ai_session_id) {
  auto binding = binding_pane_target(bridge, ai_session_id);
  if (!binding) co_return std::nullopt;
  PaneLookup pane = co_await ensure_pane_ready_lookup(bridge, binding->tmux_name);
  if (pane.state != PaneLookup::State::Live) co_return std::nullopt;
  std::string line;
  for (int i = 0; i < kInputLineReads && line.empty(); ++i) {
    co_await wait_on(timer, kInputLinePoll);
    line = read_input_line(co_await capture(bridge, pane.pane_id));
  }
  control_logger()->info("[NT_TRACE][tmux:read_input_line] ai_session={} pane={} len={}", ai_session_id, pane.pane_id,
                         text::char_count(line));
  co_return line;
}

asio::awaitable<Result<std::vector<PickerOption>>> open_picker(TmuxBridge& bridge, Timer& timer,
                                                               std::string ai_session_id, std::string command) {
  auto control = co_await take_control(bridge, ai_session_id);
  if (!control) co_return fail(control.error());
  const std::string& pane = control->pane;
  const std::string line = flatten_newlines(command);
  if (Status typed = co_await type_line(bridge, timer, pane, line); !typed) co_return fail(typed.error());
  std::optional<std::pair<std::string, std::vector<PickerOption>>> last_seen;
  for (int poll = 0; poll < kOpenPolls; ++poll) {
    co_await wait_on(timer, kPickerPoll);
    std::string text = co_await capture(bridge, pane);
    PickerMenu menu = parse_picker_options(text);
    if (!menu_showing(menu)) continue;
    // A menu is accepted once its whole pane text equals that of the last capture that showed one,
    // because a menu still being drawn changes between captures. With captures A, B, B the third
    // one returns.
    if (last_seen && last_seen->first == text) {
      control_logger()->info("[NT_TRACE][tmux:picker_open] ai_session={} pane={} cmd={} options={}", ai_session_id,
                             pane, line, menu.options.size());
      co_return std::move(menu.options);
    }
    last_seen.emplace(std::move(text), std::move(menu.options));
  }
  // A menu was seen but its text never repeated, as when something else on the screen keeps
  // changing. The latest options are returned rather than an error.
  if (last_seen) {
    control_logger()->info("[NT_TRACE][tmux:picker_open] ai_session={} pane={} cmd={} options={} (unsettled)",
                           ai_session_id, pane, line, last_seen->second.size());
    co_return std::move(last_seen->second);
  }
  // Escape is sent in case the command left something open; its result is dropped because the call
  // fails either way.
  auto ignored = co_await keys(bridge, pane, names("Escape"));
  (void)ignored;
  co_return fail(std::string(kNoPickerShown));
}

asio::awaitable<Result<PickerSelection>> select_picker_option(TmuxBridge& bridge, Timer& timer,
                                                              std::string ai_session_id, int32_t index) {
  auto control = co_await take_control(bridge, ai_session_id);
  if (!control) co_return fail(control.error());
  const std::string& pane = control->pane;
  // The menu is read anew, since the cursor may have moved or the picker closed after open_picker
  // returned its options.
  const PickerMenu before = parse_picker_options(co_await capture(bridge, pane));
  if (!before.cursor) co_return fail(std::string(kPickerClosed));
  // The cursor moves one shown line per key: count the steps from the marked line to the
  // chosen one on screen, never the gap between their numbers, which the pane's text alone
  // decides.
  const std::optional<std::size_t> target_row = option_row(before, index);
  if (!target_row) co_return fail(std::string(kNoSuchOption));
  const auto kept = labels(before.options);
  // With the mark in row 3 and the target in row 1 the distance is -2, which sends Up twice. The
  // rows are cast to a signed type because the unsigned difference would wrap.
  const std::ptrdiff_t distance =
      static_cast<std::ptrdiff_t>(*target_row) - static_cast<std::ptrdiff_t>(*before.cursor_row);
  if (distance != 0) {
    std::vector<std::string> moves(static_cast<std::size_t>(distance > 0 ? distance : -distance),
                                   distance > 0 ? "Down" : "Up");
    if (Status moved = co_await keys(bridge, pane, std::move(moves)); !moved) co_return fail(moved.error());
  }
  // The pause lets the tool move its mark before Enter picks the marked line.
  co_await wait_on(timer, kEnterDelay);
  if (Status entered = co_await keys(bridge, pane, names("Enter")); !entered) co_return fail(entered.error());
  std::string previous;
  for (int poll = 0; poll < kSelectPolls; ++poll) {
    co_await wait_on(timer, kPickerPoll);
    std::string text = co_await capture(bridge, pane);
    PickerMenu menu = parse_picker_options(text);
    if (menu_showing(menu)) {
      // Waiting goes on while the old labels are still shown or the text differs from the previous
      // capture. A next menu is accepted only when it is seen twice alike: the captures old, new,
      // new return on the third poll.
      if (labels(menu.options) == kept || text != previous) {
        previous = std::move(text);
        continue;
      }
      control_logger()->info("[NT_TRACE][tmux:picker_next_level] ai_session={} pane={} target={} options={}",
                             ai_session_id, pane, index, menu.options.size());
      co_return PickerSelection{std::move(menu.options)};
    }
    // No menu is left. If the tool asks for a confirmation instead, one more Enter accepts it;
    // after that the selection is finished.
    if (text.find("to confirm") != std::string::npos) {
      if (Status confirmed = co_await keys(bridge, pane, names("Enter")); !confirmed) co_return fail(confirmed.error());
    }
    break;
  }
  control_logger()->info("[NT_TRACE][tmux:picker_select] ai_session={} pane={} cursor={} target={} done",
                         ai_session_id, pane, *before.cursor, index);
  // A selection without options tells the caller that no next menu was found. It is also the
  // result when the polls run out.
  co_return PickerSelection{};
}

asio::awaitable<Status> cancel_picker(TmuxBridge& bridge, Timer& timer, std::string ai_session_id) {
  auto control = co_await take_control(bridge, ai_session_id);
  if (!control) co_return fail(control.error());
  const std::string& pane = control->pane;
  // Stricter than a negated menu_showing: a single option with a cursor still counts as open, so
  // another Escape follows.
  auto closed_now = [](const PickerMenu& m) { return m.options.empty() || !m.cursor; };
  bool closed = false;
  // closed starts as false, so at least one Escape is sent without looking first. Later ones go
  // out only while a menu is still seen, one for each further level if menus are nested.
  for (int i = 0; i < kCancelEscapes && !closed; ++i) {
    if (Status esc = co_await keys(bridge, pane, names("Escape")); !esc) co_return esc;
    co_await wait_on(timer, kCancelPoll);
    closed = closed_now(parse_picker_options(co_await capture(bridge, pane)));
  }
  if (!closed) {
    // The byte 03 is Ctrl+C, used only when four Escapes have not closed the menu.
    if (Status interrupt = co_await keys(bridge, pane, names("-H", "03")); !interrupt) co_return interrupt;
    co_await wait_on(timer, kCancelPoll);
    closed = closed_now(parse_picker_options(co_await capture(bridge, pane)));
  }
  // Whether the menu closed is only logged; the returned status fails only when the pane could not
  // be had or a key could not be sent.
  control_logger()->info("[NT_TRACE][tmux:picker_cancel] ai_session={} pane={} closed={}", ai_session_id, pane, closed);
  co_return Status{};
}

asio::awaitable<void> mark_uncontrollable(TmuxBridge& bridge, std::string ai_session_id) {
  std::optional<std::string> marked_name = bridge.with_bindings([&](BindingMap& m) -> std::optional<std::string> {
    const uint64_t now = bridge.now_secs();
    prune_stale_bindings(m, now);
    auto it = m.find(ai_session_id);
    // A binding that already lost control keeps its first uncontrollable_since; a new time would
    // put off its pruning on each call.
    if (it == m.end() || !it->second.controllable) return std::nullopt;
    it->second.controllable = false;
    it->second.uncontrollable_since = now;
    return it->second.tmux_name;
  });
  // Nothing changed, so the file is not written again.
  if (!marked_name) co_return;
  log::get("app_lib::tmux_bridge")->info("[NT_TRACE][tmux:uncontrollable] ai_session={} tmux_name={}", ai_session_id,
                                *marked_name);
  co_await persist_bindings(bridge);
}

}  // namespace nimbet::tmux

#pragma GCC diagnostic pop
