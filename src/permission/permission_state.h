// What the permission handlers share: the application's objects they use and their own
// memories (requests in flight, decisions kept for replay). The server's AppState holds one;
// every permission route, the watcher and the replays take it.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

#include "app/app_handle.h"
#include "ble/ble_manager.h"
#include "core/clock.h"
#include "core/timer.h"
#include "permission/approval_queue.h"
#include "platform/wsl_facts.h"
#include "state/state_engine.h"
#include "state/state_transcript.h"
#include "tools/tool_config.h"

namespace nimbet::permission {

struct InFlightRequest;  // the leader's record of a request being decided (permission_dedup)

// A decision of a Reasonix permission request, replayed for a few seconds.
struct RecentDecision {
  std::string behavior;
  Clock::Mono at{};
};

template <class V>
struct GuardedMap {
  std::mutex mu;
  std::unordered_map<std::string, V> map;
};

struct PermissionDeps {
  app::AppHandle& app;
  std::shared_ptr<state::StateEngine> engine;
  std::shared_ptr<SharedApprovalQueue> approvals;
  std::shared_ptr<ble::BleManager> ble;
  std::shared_ptr<tools::ToolConfigStore> tool_configs;  // none: no tool has a badge
  // The application's shared runtime, where the watcher and the in-flight removal run, and
  // its timer (both outlive the state).
  boost::asio::any_io_executor background;
  Timer& timer;
  std::shared_ptr<const platform::WslFacts> wsl = std::make_shared<platform::LinuxWslFacts>();
};

struct PermissionState {
  explicit PermissionState(PermissionDeps deps);
  PermissionState(const PermissionState&) = delete;
  PermissionState& operator=(const PermissionState&) = delete;

  app::AppHandle& app;
  std::shared_ptr<state::StateEngine> engine;
  std::shared_ptr<SharedApprovalQueue> approvals;
  std::shared_ptr<ble::BleManager> ble;
  std::shared_ptr<tools::ToolConfigStore> tool_configs;
  boost::asio::any_io_executor background;
  Timer& timer;
  std::shared_ptr<const platform::WslFacts> wsl;

  // Created, pruned and read only by the permission handlers.
  std::shared_ptr<GuardedMap<std::shared_ptr<InFlightRequest>>> permission_in_flight;
  std::shared_ptr<GuardedMap<RecentDecision>> reasonix_replay;
  std::shared_ptr<GuardedMap<Clock::Mono>> passthrough_replay;

  const Clock& clock() const { return app.clock(); }
  state::TranscriptEnv transcript_env() const { return {app.clock(), *wsl}; }
  // The badge abbreviation of a tool or source, "" when it has none.
  std::string abbreviation(std::string_view source) const;
};

std::shared_ptr<PermissionState> make_permission_state(PermissionDeps deps);

}  // namespace nimbet::permission
