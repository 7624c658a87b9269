/*
 * Decides which agent session is tied to which tmux session when a hook event names one.
 * bind_terminal_for_event filters the events, bind_hook_session checks the name and skips a
 * binding already made, and bind_steps tries a registration, then a rebind, then recovery from a
 * live pane. The maps are touched only in short locked callbacks. The awaited tmux commands and
 * file writes run between these, so a map may change while a step is suspended.
 */
#include "tmux/tmux_bridge.h"

#include "tmux/tmux_bridge_binding.h"

#include <exception>

#include "core/log.h"
#include "core/text.h"
#include "state/hook_event.h"
#include "state/state_engine.h"
#include "tmux/tmux_command.h"
#include "tmux/tmux_live.h"
#include "tmux/tmux_persist.h"
#include "tools/tool_config.h"

namespace nimbet::tmux {

namespace asio = boost::asio;

TmuxBinding new_tmux_binding(std::string tmux_name, std::string ai_session_id, std::string tool, std::string cwd,
                             std::optional<LauncherTerminalMeta> launcher, uint64_t spawned_at) {
  TmuxBinding b;
  b.tmux_name = std::move(tmux_name);
  b.ai_session_id = std::move(ai_session_id);
  b.tool = std::move(tool);
  b.cwd = std::move(cwd);
  b.launcher = std::move(launcher);
  b.spawned_at = spawned_at;
  // The lock sits behind a shared pointer because bindings are copied out of the map: with a lock
  // inside each copy, two senders would not wait for each other.
  b.send_lock = std::make_shared<AsyncLock>();
  return b;
}

PendingTmuxRegistration new_pending_registration(std::string tool, std::string cwd,
                                                 std::optional<LauncherTerminalMeta> launcher,
                                                 uint64_t registered_at) {
  return PendingTmuxRegistration{std::move(launcher), std::move(tool), std::move(cwd), registered_at};
}

uint64_t unix_now_secs(const Clock& clock) {
  const int64_t ms = clock.wall_ms();
  // The test comes before the cast, which would turn a negative time into a huge unsigned number.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms / 1000);
}

// The subtraction is unsigned: with now 100 and since 160 a plain difference would wrap to a huge
// age, and a fresh entry would be pruned.
uint64_t age_secs(uint64_t now, uint64_t since) { return now > since ? now - since : 0; }

void prune_stale_bindings(BindingMap& bindings, uint64_t now) {
  std::erase_if(bindings, [now](const auto& entry) {
    const TmuxBinding& b = entry.second;
    // A controllable binding stays whatever its age. The time counts from the loss of control, not
    // from spawned_at, and at exactly 1800 seconds the entry goes.
    return !b.controllable && b.uncontrollable_since && age_secs(now, *b.uncontrollable_since) >= kStaleAfterSecs;
  });
}

void prune_stale_pendings(PendingMap& pending, uint64_t now) {
  std::erase_if(pending, [now](const auto& entry) { return age_secs(now, entry.second.registered_at) >= kStaleAfterSecs; });
}

void count_down_superseded(TmuxBridge& bridge, std::string_view session_id) {
  bridge.with_bindings([&](BindingMap& m) {
    auto it = m.find(session_id);
    if (it == m.end() || !it->second.superseded_session_id) return;
    TmuxBinding& b = it->second;
    // Starting from 3, the calls leave 2, 1 and 0, and the third one clears the id. A count
    // already at 0 is not lowered, as a uint8_t would wrap to 255, but the id is still cleared.
    const uint8_t before = b.superseded_pushes_left;
    if (before > 0) --b.superseded_pushes_left;
    if (before <= 1) b.superseded_session_id.reset();
  });
}

bool is_launcher_session_name(std::string_view name) {
  // Eleven is the 3 characters of the prefix plus 8 digits: "nt-0a1b2c3d" passes, "nt-0A1B2C3D"
  // does not.
  if (name.size() != 11 || !name.starts_with("nt-")) return false;
  for (char c : name.substr(3)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<TmuxBinding> TmuxBridge::binding(std::string_view ai_session_id) const {
  // The entry is copied while the lock is held; a reference into the map would be unguarded once
  // the callback returns.
  return with_bindings([&](const BindingMap& m) -> std::optional<TmuxBinding> {
    auto it = m.find(ai_session_id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

BindingMap TmuxBridge::bindings() const {
  // The lambda's deduced return type drops the reference, so the copy is made inside the lock.
  return with_bindings([](const BindingMap& m) { return m; });
}

PendingMap TmuxBridge::pending() const {
  return with_pending([](const PendingMap& m) { return m; });
}

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("app_lib::tmux_bridge");
  return l;
}

// Binds S to N, persists, then writes the status badge into the session (its result is
// of no consequence) and traces the bind.
asio::awaitable<void> bind_new(TmuxBridge& bridge, const std::string& session, const std::string& name,
                               std::string tool, std::string cwd, std::optional<LauncherTerminalMeta> launcher,
                               uint64_t spawned_at) {
  // The tool is passed as a copy, while cwd and launcher are moved, because the trace at the end
  // still prints it.
  TmuxBinding binding = new_tmux_binding(name, session, tool, std::move(cwd), std::move(launcher), spawned_at);
  bridge.with_bindings([&](BindingMap& m) {
    prune_stale_bindings(m, bridge.now_secs());
    m.insert_or_assign(session, std::move(binding));
  });
  // The binding is persisted before the badge command, so a slow or failing tmux does not hold
  // back the file.
  co_await persist_bindings(bridge);
  std::vector<std::string> badge{"set-option", "-t", session_target(name), "status-right", std::string(kStatusBadge)};
  auto ignored = co_await run_tmux(bridge.runner(), std::move(badge));
  (void)ignored;
  logger()->info("[NT_TRACE][tmux:bind] ai_session={} tmux_name={} tool={}", session, name, tool);
}

// B found but its session shows no pane: B can no longer be driven. True when B changed.
bool give_up_binding(TmuxBridge& bridge, const std::string& old_session, std::string& old_name) {
  return bridge.with_bindings([&](BindingMap& m) {
    const uint64_t now = bridge.now_secs();
    prune_stale_bindings(m, now);
    auto it = m.find(old_session);
    // The caller awaited tmux after reading this binding, so it is looked up anew: it may be gone
    // or already given up. Keeping an earlier uncontrollable_since matters, since a new one would
    // restart the 1800 seconds until pruning.
    if (it == m.end() || !it->second.controllable) return false;
    it->second.controllable = false;
    it->second.uncontrollable_since = now;
    old_name = it->second.tmux_name;
    return true;
  });
}

// Everything but the first and the last step of bind_hook_session.
asio::awaitable<void> bind_steps(TmuxBridge& bridge, const std::string& source, const std::string& session,
                                 const std::string& name, const std::optional<std::string>& event_cwd) {
  // A registration of N is consumed whatever happens next.
  std::optional<PendingTmuxRegistration> registration =
      bridge.with_pending([&](PendingMap& m) -> std::optional<PendingTmuxRegistration> {
        // extract finds and removes the entry in one locked step, so two events naming the same
        // session cannot both consume it.
        auto node = m.extract(name);
        if (node.empty()) return std::nullopt;
        return std::move(node.mapped());
      });
  if (registration) {
    // The registration's own tool and folder win; the event only fills in what is blank, such as
    // the tool of a session found by the start-up scan.
    std::string tool = text::is_blank(registration->tool) ? tools::canonical_tool_id(source) : registration->tool;
    std::string cwd = text::is_blank(registration->cwd) ? event_cwd.value_or("") : registration->cwd;
    // The registration time becomes the binding's spawned_at, not the time of this event.
    co_await bind_new(bridge, session, name, std::move(tool), std::move(cwd), std::move(registration->launcher),
                      registration->registered_at);
    co_return;
  }

  // The agent tool may have started a new session in the same terminal.
  std::optional<TmuxBinding> previous = bridge.with_bindings([&](const BindingMap& m) -> std::optional<TmuxBinding> {
    // The first match in id order is returned as a copy, because the tmux query that follows runs
    // without the lock.
    for (const auto& [id, b] : m) {
      if (b.tmux_name == name && b.controllable && b.ai_session_id != session) return b;
    }
    return std::nullopt;
  });
  if (!previous) {
    logger()->debug(
        "[NT_TRACE][tmux:no_rotation] ai_session={} tmux_name={} (no live binding to re-key; falling back to "
        "live-pane recovery)",
        session, name);
  } else {
    PaneLookup pane = co_await lookup_live_pane(bridge.runner(), name);
    if (pane.state == PaneLookup::State::Live) {
      TmuxBinding moved = *previous;  // keeps name, tool, cwd, launcher, spawned_at and the send lock
      moved.ai_session_id = session;
      moved.superseded_session_id = previous->ai_session_id;
      moved.superseded_pushes_left = 3;
      moved.controllable = true;
      moved.uncontrollable_since.reset();
      // Erasing and inserting in one callback means that no reader finds the terminal under both
      // session ids or under neither. If this session was bound to another tmux session, that
      // binding is replaced.
      bridge.with_bindings([&](BindingMap& m) {
        m.erase(previous->ai_session_id);
        m.insert_or_assign(session, std::move(moved));
      });
      co_await persist_bindings(bridge);
      logger()->info("[NT_TRACE][tmux:rebind] old_ai_session={} new_ai_session={} tmux_name={} tool={}",
                     previous->ai_session_id, session, name, previous->tool);
      co_return;
    }
    if (pane.state == PaneLookup::State::Unknown) {
      // A slow or missing tmux says nothing about the pane: B keeps control.
      logger()->warn("[NT_TRACE][tmux:rebind_skip] ai_session={} tmux_name={} reason=tmux_unavailable err={}",
                     session, name, pane.error);
      co_return;
    }
    std::string old_name;
    // old_name is filled in only when the binding changed; otherwise there is nothing to log or
    // write. In both cases control goes on to the recovery below.
    if (give_up_binding(bridge, previous->ai_session_id, old_name)) {
      logger()->info("[NT_TRACE][tmux:uncontrollable] ai_session={} tmux_name={}", previous->ai_session_id,
                     old_name);
      co_await persist_bindings(bridge);
    }
  }

  // Recovery from a live pane (the registration was lost, or the program restarted).
  std::optional<std::string> pane = co_await live_pane_id(bridge.runner(), name);
  if (!pane) {
    logger()->info(
        "[NT_TRACE][tmux:rebind_skip] ai_session={} tmux_name={} reason=no_live_pane (tmux not found in PATH, or "
        "pane gone)",
        session, name);
    co_return;
  }
  std::string tool = tools::canonical_tool_id(source);
  logger()->info(
      "[NT_TRACE][tmux:recover] ai_session={} tmux_name={} tool={} (rebuilt from live pane; no pending registration)",
      session, name, tool);
  // Without a registration there are no launcher facts to keep, and the present moment is recorded
  // as the spawn time.
  co_await bind_new(bridge, session, name, std::move(tool), event_cwd.value_or(""), std::nullopt, bridge.now_secs());
}

// The launcher's terminal facts of S's binding, for the session table.
void apply_launcher_facts(TmuxBridge& bridge, state::StateEngine& engine, const std::string& source,
                          const std::string& session) {
  // The facts are copied out so that the engine is called after the bindings lock is released.
  std::optional<LauncherTerminalMeta> meta =
      bridge.with_bindings([&](const BindingMap& m) -> std::optional<LauncherTerminalMeta> {
        auto it = m.find(session);
        if (it == m.end() || !it->second.launcher || state::launcher_meta_is_empty(*it->second.launcher)) {
          return std::nullopt;
        }
        return it->second.launcher;
      });
  if (meta) engine.apply_launcher_meta(source, session, *meta);
}

}  // namespace

asio::awaitable<void> bind_hook_session(TmuxBridge& bridge, state::StateEngine& engine, std::string source,
                                        std::string session_id, std::string tmux_name,
                                        std::optional<std::string> cwd) {
  if (!is_launcher_session_name(tmux_name)) {
    logger()->warn("[NT_TRACE][tmux:bind_refused] ai_session={} tmux_name={} reason=invalid_name", session_id,
                   text::debug_quoted(tmux_name));
    co_return;
  }
  // Repeated events of a bound session take this short way, without a tmux command or a file
  // write. The test looks at the name alone, not at controllable.
  const bool already_bound = bridge.with_bindings([&](const BindingMap& m) {
    auto it = m.find(session_id);
    return it != m.end() && it->second.tmux_name == tmux_name;
  });
  if (!already_bound) co_await bind_steps(bridge, source, session_id, tmux_name, cwd);
  apply_launcher_facts(bridge, engine, source, session_id);
}

asio::awaitable<void> bind_terminal_for_event(TmuxBridge& bridge, state::StateEngine& engine,
                                              const state::RawHookEvent& event) {
  if (!event.session_id || !event.nt_tmux_session || event.nt_tmux_session->empty()) co_return;
  try {
    co_await bind_hook_session(bridge, engine, event.source, *event.session_id, *event.nt_tmux_session, event.cwd);
  } catch (const std::exception& e) {
    // The hook request is answered as usual whatever happens here.
    logger()->warn("[NT_TRACE][tmux:bind_failed] ai_session={} err={}", *event.session_id, e.what());
  }
}

}  // namespace nimbet::tmux
