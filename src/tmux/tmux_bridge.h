// The terminal bridge: which agent session (hook session id) is bound to which tmux session,
// and which registered tmux sessions still wait for their first hook event.
//
// Two maps, each behind its own short-held lock; no operation holds both, and none holds
// either across a tmux command, a file write or a call into the state engine. Every binding
// change is written to tmux_sessions.json (tmux_persist.h) right after it.
//
// Only sessions named as the launcher names them ("nt-" and 8 lower-case hexadecimal digits)
// are ever bound: any poster of /state could otherwise tie an agent session to one of the
// user's own tmux sessions and make it drivable from the phone.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/error.h"
#include "platform/process_runner.h"
#include "state/launcher_terminal_meta.h"
#include "core/async_lock.h"

namespace nimbet::state {
class StateEngine;
struct RawHookEvent;
}  // namespace nimbet::state

namespace nimbet::tmux {

using state::LauncherTerminalMeta;

// Uncontrollable bindings and pending registrations this old (seconds) are pruned.
inline constexpr uint64_t kStaleAfterSecs = 1800;
// Written into a bound session's status-right: U+1F4F1, a space, "nt".
inline constexpr std::string_view kStatusBadge = "\xF0\x9F\x93\xB1 nt";

struct TmuxBinding {
  std::string tmux_name;
  std::string ai_session_id;
  std::string tool;
  std::string cwd;  // possibly empty
  std::optional<LauncherTerminalMeta> launcher;
  uint64_t spawned_at = 0;  // Unix seconds
  bool controllable = true;
  std::optional<uint64_t> uncontrollable_since;
  std::optional<std::string> superseded_session_id;
  // Sent pushes of this session that still carry superseded_session_id (3 after a rebind).
  uint8_t superseded_pushes_left = 0;
  // Shared by every copy, and by the binding that replaces this one in a rebind.
  std::shared_ptr<AsyncLock> send_lock;
};

struct PendingTmuxRegistration {
  std::optional<LauncherTerminalMeta> launcher;
  std::string tool;  // empty for a session found by the start-up scan
  std::string cwd;
  uint64_t registered_at = 0;  // Unix seconds
};

using BindingMap = std::map<std::string, TmuxBinding, std::less<>>;            // by ai_session_id
using PendingMap = std::map<std::string, PendingTmuxRegistration, std::less<>>;  // by tmux name

// Controllable, never uncontrollable, not superseded, with a new send lock.
TmuxBinding new_tmux_binding(std::string tmux_name, std::string ai_session_id, std::string tool, std::string cwd,
                             std::optional<LauncherTerminalMeta> launcher, uint64_t spawned_at);
PendingTmuxRegistration new_pending_registration(std::string tool, std::string cwd,
                                                 std::optional<LauncherTerminalMeta> launcher,
                                                 uint64_t registered_at);

// Whole seconds since the Unix epoch by the clock; 0 before 1970.
uint64_t unix_now_secs(const Clock& clock);
// now - since, or 0 when `since` lies in the future.
uint64_t age_secs(uint64_t now, uint64_t since);
// Removes bindings uncontrollable for kStaleAfterSecs or more. The caller holds the lock.
void prune_stale_bindings(BindingMap& bindings, uint64_t now);
// Removes registrations kStaleAfterSecs old or older. The caller holds the lock.
void prune_stale_pendings(PendingMap& pending, uint64_t now);

// "nt-" followed by exactly 8 characters of [0-9a-f].
bool is_launcher_session_name(std::string_view name);

class TmuxBridge {
 public:
  struct Options {
    // Runs inside each write of tmux_sessions.json just before the rename (tests fail it).
    std::function<Status()> before_rename;
  };

  // The program's bridge: tmux_sessions.json in the user's session history folder
  // (~/.nimbet/sessions), tmux run for real, the system clock.
  TmuxBridge();
  TmuxBridge(std::filesystem::path persist_path, std::shared_ptr<platform::ProcessRunner> runner,
             const Clock& clock, Options options = {});
  ~TmuxBridge();
  TmuxBridge(const TmuxBridge&) = delete;
  TmuxBridge& operator=(const TmuxBridge&) = delete;

  const std::filesystem::path& persist_path() const { return persist_path_; }
  platform::ProcessRunner& runner() const { return *runner_; }
  const Clock& clock() const { return clock_; }
  uint64_t now_secs() const { return unix_now_secs(clock_); }

  // Runs `f` on one map under that map's lock. `f` must be short: no tmux command, no file
  // access, no call into another subsystem, and never the other map.
  template <class F>
  decltype(auto) with_bindings(F&& f) {
    std::lock_guard lk(bindings_mu_);
    return std::forward<F>(f)(bindings_);
  }
  template <class F>
  decltype(auto) with_bindings(F&& f) const {
    std::lock_guard lk(bindings_mu_);
    return std::forward<F>(f)(std::as_const(bindings_));
  }
  template <class F>
  decltype(auto) with_pending(F&& f) {
    std::lock_guard lk(pending_mu_);
    return std::forward<F>(f)(pending_);
  }
  template <class F>
  decltype(auto) with_pending(F&& f) const {
    std::lock_guard lk(pending_mu_);
    return std::forward<F>(f)(std::as_const(pending_));
  }

  // Copies, for readers and tests.
  std::optional<TmuxBinding> binding(std::string_view ai_session_id) const;
  BindingMap bindings() const;
  PendingMap pending() const;

  // The persist machinery of tmux_persist.cpp (one writer thread; writes in snapshot order).
  struct PersistWriter;
  PersistWriter& persist_writer() const { return *writer_; }
  const Options& options() const { return options_; }

  // Tests of the payload builders: answers `profile` as the slash profile of the session,
  // whatever its binding.
  void set_profile_for_test(std::string ai_session_id, nlohmann::json profile);
  std::optional<nlohmann::json> profile_for_test(std::string_view ai_session_id) const;

 private:
  std::filesystem::path persist_path_;
  std::shared_ptr<platform::ProcessRunner> runner_;
  const Clock& clock_;
  Options options_;
  mutable std::mutex bindings_mu_;
  BindingMap bindings_;
  mutable std::mutex pending_mu_;
  PendingMap pending_;
  std::unique_ptr<PersistWriter> writer_;
  mutable std::mutex test_profiles_mu_;
  std::map<std::string, nlohmann::json, std::less<>> test_profiles_;
};

// The slash-command profile of a controllable bound session, for the phone payloads:
// slash_commands_json of its tool plus "terminal_controllable": true and, after a rebind,
// "superseded_session_id"; keys in ascending order. None without a binding or for an
// uncontrollable one. Takes the bindings lock briefly; never fails.
std::optional<nlohmann::json> binding_slash_profile(const TmuxBridge& bridge, std::string_view ai_session_id);

// The binding step of one hook event of agent session `session_id` (S) that names the tmux
// session `tmux_name` (N, as received). In order, the first that applies:
//   S already bound to N: nothing; a pending registration of N: bind S from it (badge set);
//   another controllable binding B of N: with a live pane B moves to S (rebind), with no pane
//   B turns uncontrollable and recovery follows, when tmux cannot be asked B stays as it is;
//   recovery: with a live pane S is bound from it (badge set), else nothing.
// Then, on every path, the launcher's terminal facts of S's binding go to the state engine.
// A name of another form than the launcher's is refused with a warning and nothing runs.
boost::asio::awaitable<void> bind_hook_session(TmuxBridge& bridge, state::StateEngine& engine, std::string source,
                                               std::string session_id, std::string tmux_name,
                                               std::optional<std::string> cwd);

// bind_terminal_for_event, the same step as the /state pipeline calls it, is in
// tmux_bridge_binding.h.

// new_tmux_bridge, which makes the application's bridge, is in tmux_persist.h.

// After a state push of `session_id` reached the phone: one fewer push carries the superseded
// session id, which is cleared once the count was 1 or 0 before.
void count_down_superseded(TmuxBridge& bridge, std::string_view session_id);

}  // namespace nimbet::tmux
