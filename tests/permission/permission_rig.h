// The application around the permission steps, for tests: a manual clock, a recording
// event sink, a real state engine with a scripted probe, the approval queue, the tool
// configurations with their default badges (also registered in the application handle), a
// phone link whose sends are recorded (and can be scripted to fail), a manual timer, and
// the permission handlers' state over all of them.
#pragma once
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "ble/ble_manager.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "fakes/fake_link.h"
#include "fakes/fake_session_probe.h"
#include "fakes/manual_timer.h"
#include "fakes/temp_dir.h"
#include "permission/approval_queue.h"
#include "permission/http_permission.h"
#include "permission/permission_state.h"
#include "state/state_engine.h"
#include "tools/tool_config.h"

namespace nimbet::test {

class PermissionRig {
 public:
  struct Sent {
    std::string line;
    std::size_t events_before = 0;  // window events emitted before this send
  };

  ManualClock clock;
  RecordingEventSink events;
  TempDir dir;
  app::AppHandle app{events, clock, dir.path(), dir.path() / "home"};
  std::shared_ptr<state::StateEngine> engine_ptr =
      std::make_shared<state::StateEngine>(clock, std::make_unique<FakeSessionProbe>());
  std::shared_ptr<permission::SharedApprovalQueue> queue_ptr = std::make_shared<permission::SharedApprovalQueue>(clock);
  FakeLink link{nullptr, &clock};
  std::shared_ptr<ble::BleManager> ble_ptr = link.manager;
  std::shared_ptr<tools::ToolConfigStore> tool_configs = std::make_shared<tools::ToolConfigStore>(
      tools::tool_configs_path(dir.path()), tools::AllToolConfigs{tools::default_tool_display()});
  ManualTimer timer;
  boost::asio::io_context own_runtime;  // the background runtime unless the test gives one
  state::StateEngine& engine = *engine_ptr;
  permission::SharedApprovalQueue& queue = *queue_ptr;
  ble::BleManager& ble = *ble_ptr;
  std::shared_ptr<permission::PermissionState> state_ptr;
  permission::PermissionState& state;

  explicit PermissionRig(std::optional<boost::asio::any_io_executor> background = std::nullopt)
      : state_ptr(permission::make_permission_state({.app = app,
                                                     .engine = engine_ptr,
                                                     .approvals = queue_ptr,
                                                     .ble = ble_ptr,
                                                     .tool_configs = tool_configs,
                                                     .background = background ? *background : own_runtime.get_executor(),
                                                     .timer = timer})),
        state(*state_ptr) {
    app.manage(tool_configs);
    link.link_up();
    ble.set_sent_payload_observer([this](std::string_view line) {
      std::lock_guard lk(mu_);
      sent_.push_back({std::string(line), events.events().size()});
    });
  }
  PermissionRig(const PermissionRig&) = delete;
  PermissionRig& operator=(const PermissionRig&) = delete;

  // The phone refuses every write with `error` (the first failure marks the link down).
  void fail_sends_with(std::string error) { link.phone->on_write(platform::FakeOutcome::failing(std::move(error))); }
  std::vector<Sent> sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  std::vector<std::string> sent_lines() const {
    std::vector<std::string> out;
    for (const auto& s : sent()) out.push_back(s.line);
    return out;
  }

  // One hook event of a session.
  void event(const std::string& source, const std::string& session, const std::string& name,
             std::optional<std::string> cwd = std::nullopt) {
    state::RawHookEvent ev;
    ev.source = source;
    ev.event = name;
    ev.session_id = session;
    ev.cwd = std::move(cwd);
    engine.ingest(ev);
  }

  // Queues an approval created now.
  void enqueue(const std::string& id, const std::string& session, const std::string& source = "claude",
               const std::string& tool = "Bash", nlohmann::json input = nullptr,
               std::optional<std::string> cwd = std::nullopt, uint64_t timeout_secs = 10) {
    permission::PendingApproval e{.id = id,
                                  .session_id = session,
                                  .source = source,
                                  .tool_name = tool,
                                  .tool_input = std::move(input),
                                  .cwd = std::move(cwd)};
    e.created_at = clock.mono();
    e.deadline = permission::saturating_deadline(e.created_at, {timeout_secs, 0});
    queue.with_lock([&](permission::ApprovalQueue& q) { q.enqueue(std::move(e)); });
  }

 private:
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

inline permission::PermissionRequest request(std::string source, std::string session, std::string tool,
                                             std::string id, std::optional<nlohmann::json> input = std::nullopt) {
  permission::PermissionRequest r;
  r.source = std::move(source);
  r.session_id = std::move(session);
  r.tool_name = std::move(tool);
  r.tool_use_id = std::move(id);
  r.tool_input = std::move(input);
  return r;
}

// The payload line with its "ts" value replaced by "T", after checking that the value lies
// in [lo, hi].
inline std::string with_ts_replaced(const std::string& line, int64_t lo, int64_t hi) {
  const auto j = nlohmann::json::parse(line);
  EXPECT_TRUE(j.contains("ts") && j["ts"].is_number_integer()) << line;
  if (j.contains("ts") && j["ts"].is_number_integer()) {
    const auto ts = j["ts"].get<int64_t>();
    EXPECT_GE(ts, lo) << line;
    EXPECT_LE(ts, hi) << line;
  }
  return std::regex_replace(line, std::regex(R"re("ts":-?\d+)re"), R"("ts":T)");
}

}  // namespace nimbet::test
