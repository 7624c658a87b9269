// The shared state of the local server's handlers (AppState), the done auto-idle task, and
// the detail texts of the /state payloads.
//
// Every handler of every worker gets the same AppState. Each member guards itself with a
// short-held lock; the /state pipeline never holds two at once.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/app_handle.h"
#include "ble/ble_manager.h"
#include "core/clock.h"
#include "core/timer.h"
#include "intake/state_dedup.h"
#include "intake/state_live_payload.h"
#include "permission/approval_queue.h"
#include "permission/permission_state.h"
#include "phone/state_push_queue.h"
#include "platform/wsl_facts.h"
#include "state/hook_event.h"
#include "state/state_engine.h"
#include "state/state_transcript.h"
#include "tmux/tmux_bridge.h"
#include "tools/tool_config.h"

namespace nimbet::intake {

// The one-line detail of an event for the activity log and the phone push queue: "<tool>
// <message>", the tool or the message alone when the other is empty, else the state.
// Nothing is trimmed: a text of blanks is not empty.
std::string state_detail_text(std::string_view state, std::string_view tool, std::string_view message);

// The last component of a phone push key, so that pushes of one turn or message replace each
// other while a new prompt or reply gets a key of its own: "turn:<turn_id or unknown>" at a
// turn start; with a prompt repeat "transcript:<id>" (no transcript repeat) or "latest";
// without, "user:<id>" or "latest".
std::string state_turn_label(const state::RawHookEvent& event, const state::TranscriptTail& tail,
                             bool transcript_repeat, bool prompt_repeat);

inline constexpr std::chrono::seconds kRepeatMemoryWindow{600};
inline constexpr std::chrono::seconds kDoneAutoIdleDelay{5};

// Per-session memory of the last value sent to the phone (a reply id, a text fingerprint),
// kept 600 s. Entries 600 whole seconds old or older are dropped at every check and never
// count as seen.
class RepeatMemory {
 public:
  // True when the session's entry holds `value`; otherwise (or when `compare` is false) the
  // entry becomes (value, now).
  bool seen_or_record(const std::string& session_id, const std::string& value, Clock::Mono now, bool compare = true);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::pair<std::string, Clock::Mono>> entries_;
};

// The session of the previous primary-path phone push.
class LastPushSession {
 public:
  // True when `session_id` differs from the stored one (two absent values are equal);
  // stores it either way.
  bool changed(const std::optional<std::string>& session_id);

 private:
  std::mutex mu_;
  std::optional<std::string> session_;
};

// What AppState is built from: the application's shared objects.
struct AppStateDeps {
  app::AppHandle& app;
  std::shared_ptr<state::StateEngine> engine;
  std::shared_ptr<permission::SharedApprovalQueue> approvals;
  std::shared_ptr<ble::BleManager> ble;
  std::shared_ptr<tmux::TmuxBridge> tmux;
  std::shared_ptr<tools::ToolConfigStore> tool_configs;  // none: no tool has a badge
  // The application's shared runtime, where the done auto-idle task and the Cursor
  // backfill run, and its timer (both outlive the AppState).
  boost::asio::any_io_executor background;
  Timer& timer;
  std::shared_ptr<const platform::WslFacts> wsl = std::make_shared<platform::LinuxWslFacts>();
};

struct AppState {
  explicit AppState(AppStateDeps deps);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  app::AppHandle& app;
  std::shared_ptr<state::StateEngine> engine;
  std::shared_ptr<permission::SharedApprovalQueue> approvals;
  std::shared_ptr<ble::BleManager> ble;
  std::shared_ptr<phone::StatePushQueue> push_queue;
  std::shared_ptr<tmux::TmuxBridge> tmux;
  std::shared_ptr<tools::ToolConfigStore> tool_configs;
  boost::asio::any_io_executor background;
  Timer& timer;
  std::shared_ptr<const platform::WslFacts> wsl;

  // What the permission routes share, over the same objects.
  std::shared_ptr<permission::PermissionState> permission;

  StateDedup state_dedup_seen;
  RepeatMemory last_reply_id_by_session;
  RepeatMemory last_transcript_hash_by_session;
  RepeatMemory last_prompt_hash_by_session;
  LastPushSession last_push_session;
  EmitRing emit_ring;
  StateChangeOrder state_change_order;

  const Clock& clock() const { return app.clock(); }
  state::TranscriptEnv transcript_env() const { return {app.clock(), *wsl}; }
  // The badge abbreviation of a tool or source, "" when it has none.
  std::string abbreviation(std::string_view source) const;
};

std::shared_ptr<AppState> make_app_state(AppStateDeps deps);

// Starts done_auto_idle 5 s from now on the application's shared runtime; returns at once.
void spawn_done_auto_idle(std::shared_ptr<AppState> state, std::string source, std::optional<std::string> session_id,
                          std::optional<std::string> cwd);

// The task body: turns the session idle when it is still done and its last event is 5 s
// old, then tells the windows (unless another session keeps the pet busy) and the phone.
boost::asio::awaitable<void> done_auto_idle(std::shared_ptr<AppState> state, std::string source,
                                            std::optional<std::string> session_id, std::optional<std::string> cwd);

}  // namespace nimbet::intake
