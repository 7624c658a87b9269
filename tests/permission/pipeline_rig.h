// A whole AppState over fakes for the permission routes, the watcher and the commands: a
// manual clock and timer, a recording event sink, a phone link that records the lines it
// sends (with scripted failures), a temporary application data folder, and a background
// runtime that the test drives.
#pragma once
#include <chrono>
#include <deque>
#include <future>
#include <thread>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app/activity_log.h"
#include "app/app_handle.h"
#include "ble/ble_manager.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "core/log.h"
#include "fakes/fake_link.h"
#include "fakes/fake_session_probe.h"
#include "fakes/manual_timer.h"
#include "fakes/temp_dir.h"
#include "program/http_routes.h"
#include "http/http_server.h"
#include "intake/http_state.h"
#include "permission/approval_queue.h"
#include "relay/network_transport.h"
#include "state/session_history.h"
#include "state/state_engine.h"
#include "tmux/tmux_bridge.h"
#include "tmux/tmux_persist.h"
#include "tools/tool_config.h"

namespace nimbet::test {

// The waiting side of one queue entry, as a test sees it.
class RecordedAnswer final : public permission::AnswerReceiver {
 public:
  void receive(std::string behavior) override {
    std::lock_guard lk(mu_);
    behavior_ = std::move(behavior);
  }
  void closed() override {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  std::optional<std::string> behavior() const {
    std::lock_guard lk(mu_);
    return behavior_;
  }
  bool was_closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> behavior_;
  bool closed_ = false;
};

struct ActivityEntry {
  std::string level;
  std::string source;
  std::string message;
  bool operator==(const ActivityEntry&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ActivityEntry& e) {
  return os << "{" << e.level << ", " << e.source << ", " << e.message << "}";
}

class PipelineRig {
 public:
  TempDir dir;
  ManualClock clock;
  RecordingEventSink events;
  std::unique_ptr<app::AppHandle> app;
  boost::asio::io_context background;
  ManualTimer timer;  // after the runtime: waits dropped with it are unwound on the runtime
  std::shared_ptr<state::StateEngine> engine;
  std::shared_ptr<permission::SharedApprovalQueue> approvals;
  std::unique_ptr<FakeLink> link;
  std::shared_ptr<ble::BleManager> ble;
  std::shared_ptr<relay::NetworkTransport> transport;
  std::shared_ptr<tools::ToolConfigStore> tool_configs;
  std::shared_ptr<intake::AppState> st;

  explicit PipelineRig(tools::AllToolConfigs configs = default_configs(),
                         permission::ApprovalSettings settings = permission::ApprovalSettings::defaults()) {
    app = std::make_unique<app::AppHandle>(events, clock, dir.path() / "data", dir.path() / "home");
    std::filesystem::create_directories(app->data_dir());
    engine = std::make_shared<state::StateEngine>(clock, std::make_unique<FakeSessionProbe>());
    approvals = std::make_shared<permission::SharedApprovalQueue>(clock, std::move(settings));
    link = std::make_unique<FakeLink>(std::make_shared<state::SessionHistory>(dir.path() / "sessions", 500, clock),
                                      &clock);
    ble = link->manager;
    transport = std::make_shared<relay::NetworkTransport>();
    ble->set_relay_transport(transport);
    tool_configs = std::make_shared<tools::ToolConfigStore>(tools::tool_configs_path(app->data_dir()), configs);
    (void)tools::save_tool_configs(tool_configs->file(), configs);
    app->manage(ble);
    app->manage(transport);
    app->manage(engine);
    app->manage(approvals);
    app->manage(tool_configs);
    st = intake::make_app_state({.app = *app,
                               .engine = engine,
                               .approvals = approvals,
                               .ble = ble,
                               .tmux = tmux::new_tmux_bridge(dir.path() / "sessions"),
                               .tool_configs = tool_configs,
                               .background = background.get_executor(),
                               .timer = timer});
  }

  // Every tool of the table with its defaults (10 s, deny), Claude's badge "CC".
  static tools::AllToolConfigs default_configs() {
    tools::AllToolConfigs c;
    c.tools = tools::default_tool_display();
    c.tools["claude"].display.abbreviation = "CC";
    return c;
  }

  // ---- the local server -------------------------------------------------------------------
  // The application's route table on an ephemeral loopback port; returns the port.
  int serve(unsigned workers = 2) {
    server_ = std::make_unique<http::HttpServer>(http::ServerOptions{.host = "127.0.0.1", .port = 0, .workers = workers},
                                                 program::app_routes(st), events);
    server_->start();
    if (!server_->wait_serving(std::chrono::seconds(10))) return 0;
    return server_->port();
  }
  void stop_serving() {
    if (server_) server_->stop();
  }

  // ---- the phone -------------------------------------------------------------------------
  // The link is up; sends succeed except those scripted to fail (in order).
  void link_up() {
    link->link_up();
    ble->set_sent_payload_observer([this](std::string_view line) {
      std::lock_guard lk(mu_);
      sent_.emplace_back(line);
    });
  }
  // The next sends: none for success, a text for a failure with that error.
  // (Each of these small payloads is one chunk.)
  void script_sends(std::vector<std::optional<std::string>> outcomes) {
    for (auto& o : outcomes) {
      link->phone->once_write(o ? platform::FakeOutcome::failing(*o) : platform::FakeOutcome::ok());
    }
  }
  std::vector<nlohmann::json> phone() const {
    std::lock_guard lk(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : sent_) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  // The payloads of one "event" kind.
  std::vector<nlohmann::json> phone_events(std::string_view event) const {
    std::vector<nlohmann::json> out;
    for (auto& j : phone()) {
      if (j.value("event", "") == event) out.push_back(std::move(j));
    }
    return out;
  }
  // The decision notices of the web UI's commands.
  std::vector<nlohmann::json> notices() const { return phone_events("PermissionResolved"); }
  std::vector<std::string> phone_lines() const {
    std::lock_guard lk(mu_);
    return sent_;
  }

  // ---- the queue -------------------------------------------------------------------------
  struct Enqueued {
    std::string id;
    std::string session = "S";
    std::string source = "claude";
    std::string tool = "Bash";
    nlohmann::json input = {{"command", "rm -rf build"}};
    std::optional<std::string> cwd = "/w";
    std::optional<std::string> transcript;
  };
  std::shared_ptr<RecordedAnswer> enqueue(Enqueued e) {
    auto answer = std::make_shared<RecordedAnswer>();
    answers_.push_back(answer);
    permission::PendingApproval p;
    p.id = e.id;
    p.session_id = e.session;
    p.source = e.source;
    p.tool_name = e.tool;
    p.tool_input = e.input;
    p.cwd = e.cwd;
    p.transcript_path = e.transcript;
    p.risk_level = permission::RiskLevel::High;
    p.created_at = clock.mono();
    p.deadline = permission::saturating_deadline(p.created_at, {10, 0});
    p.responder = permission::Responder(answer);
    approvals->with_lock([&](permission::ApprovalQueue& q) { q.enqueue(std::move(p)); });
    return answer;
  }
  std::vector<std::string> pending_ids() {
    return approvals->with_lock([](permission::ApprovalQueue& q) {
      std::vector<std::string> ids;
      for (const auto& e : q.pending()) ids.push_back(e.id);
      return ids;
    });
  }

  // ---- the background runtime and the timer ----------------------------------------------
  // Runs what is ready on the background runtime (never blocks on pending timer waits).
  void drain() {
    background.restart();
    background.poll();
  }
  // Runs the oldest timer wait, then what it made ready.
  bool fire() {
    if (!timer.fire_next()) return false;
    drain();
    return true;
  }

  // Runs the background runtime on a thread of its own until the rig ends (loopback tests:
  // the waiting requests need the watcher and the in-flight removal to run by themselves).
  void run_background() {
    work_.emplace(background.get_executor());
    runner_ = std::thread([this] { background.run(); });
  }
  // With run_background: runs the oldest timer wait; its work goes to the runtime's thread.
  bool fire_async() { return timer.fire_next(); }

  // ---- what the windows and the activity log saw ------------------------------------------
  std::size_t approval_updates() const {
    std::size_t n = 0;
    for (const auto& e : events.named("approval:update")) {
      if (e.payload == "null") ++n;
    }
    return n;
  }
  std::vector<nlohmann::json> state_changes() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events.named("state:change")) out.push_back(e.json());
    return out;
  }
  std::vector<ActivityEntry> activity() const {
    std::vector<ActivityEntry> out;
    for (const auto& e : events.named("log:entry")) {
      auto j = e.json();
      out.push_back({j["level"], j["source"], j["message"]});
    }
    return out;
  }

  std::string write_file(const std::string& name, const std::string& bytes) {
    const auto path = dir.path() / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return path.string();
  }
  static void append(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
  std::vector<std::shared_ptr<RecordedAnswer>> answers_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread runner_;
  std::unique_ptr<http::HttpServer> server_;  // stopped first, while the state lives

 public:
  ~PipelineRig() {
    if (server_) server_->stop();
    if (runner_.joinable()) {
      work_.reset();
      background.stop();
      runner_.join();
    }
  }
};

// Polls `done` every millisecond until it holds or `limit` passes (a handshake with other
// threads, never a wait for a timeout of the code under test).
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The lines of one target as "<level> <text>" ("info", "warn", ...), in order.
inline std::vector<std::string> leveled(const log::Capture& cap, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& e : cap.entries()) {
    if (e.target != target) continue;
    const char* level = e.level == spdlog::level::warn    ? "warn"
                        : e.level == spdlog::level::info  ? "info"
                        : e.level == spdlog::level::debug ? "debug"
                                                          : "other";
    out.push_back(std::string(level) + " " + e.text);
  }
  return out;
}

}  // namespace nimbet::test
