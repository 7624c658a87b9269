// Against a real tmux on a private server: TMUX_TMPDIR in a temporary folder, TMUX unset,
// the server killed at teardown.
#include <gtest/gtest.h>

#include <mutex>

#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "fakes/fake_session_probe.h"
#include "fakes/run_awaitable.h"
#include "fakes/temp_dir.h"
#include "state/state_engine.h"
#include "tmux/tmux_bridge.h"
#include "tmux/tmux_bridge_control.h"
#include "tmux/tmux_command.h"
#include "tmux/tmux_control.h"
#include "tmux/tmux_live.h"
#include "tmux/tmux_persist.h"

using namespace nimbet::tmux;
using nimbet::platform::LinuxProcessRunner;
using nimbet::platform::ProcessOutcome;
using nimbet::platform::ProcessRequest;
using nimbet::test::run_awaitable;

namespace {

// What a successful bind leaves in the session's status-right. The tests compare with a newline
// added, since show-options ends its output with one.
const std::string kBadge = "\xF0\x9F\x93\xB1 nt";

// Passes every call to the real runner and keeps its arguments.
class RecordingRunner final : public nimbet::platform::ProcessRunner {
 public:
  explicit RecordingRunner(std::shared_ptr<ProcessRunner> inner) : inner_(std::move(inner)) {}
  // The arguments are copied before the request is moved on to the inner runner. The inner block
  // releases the mutex before co_await, so no lock is held while the coroutine is suspended.
  boost::asio::awaitable<ProcessOutcome> run(ProcessRequest request) override {
    {
      std::lock_guard lk(mu_);
      calls_.push_back(request.args);
    }
    co_return co_await inner_->run(std::move(request));
  }
  // Returns a copy made under the lock, so a caller can walk it while further calls are being
  // recorded.
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Looks at the first argument only, so a call that puts options such as -f before its command is
  // not counted.
  int count(const std::string& command) const {
    int n = 0;
    for (const auto& c : calls()) n += !c.empty() && c[0] == command;
    return n;
  }

 private:
  std::shared_ptr<ProcessRunner> inner_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
};

// Two routes lead to the same server. The tests set up and inspect sessions through `real`, while
// the bridge works through `recording`, so the recorded calls are those of the bridge alone.
class PrivateTmux : public ::testing::Test {
 protected:
  // The result is dropped because a test may already have killed the server. TearDown runs before
  // the members are destroyed, so the socket folder is still there for this call.
  void TearDown() override { (void)tmux({"kill-server"}); }

  nimbet::Result<std::string> tmux(std::vector<std::string> args) {
    return run_awaitable(run_tmux(*real, std::move(args)));
  }
  void new_session(const std::string& name, const std::string& window = "main") {
    // The empty configuration keeps the user's settings out of the server that the first session
    // starts. A failed assertion here leaves only this helper, not the calling test.
    ASSERT_TRUE(tmux({"-f", "/dev/null", "new-session", "-d", "-s", name, "-n", window, "-x", "80", "-y", "24",
                      "sleep", "600"}));
  }
  std::string option(const std::string& session, const std::string& name) {
    // Keeps the trailing newline that tmux prints. A failed call gives "<error>", which tests rule
    // out where they compare one reading with another.
    return tmux({"show-options", "-v", "-t", session_target(session), name}).value_or("<error>");
  }
  std::string pane_of(const std::string& session) {
    auto r = tmux({"display-message", "-p", "-t", session_target(session), "#{pane_id}"});
    return r ? std::string(nimbet::text::trim(*r)) : "<error>";
  }

  // Declaration order matters from here on: the runner's environment needs this folder's path, the
  // recorder needs the runner, and the bridge needs the sessions folder, the recorder and the
  // clock.
  nimbet::test::TempDir tmpdir;
  // TMUX and TMUX_PANE are removed because they would tie the commands to the surrounding terminal
  // when the tests are themselves started inside tmux.
  std::shared_ptr<LinuxProcessRunner> real = std::make_shared<LinuxProcessRunner>(LinuxProcessRunner::Options{
      .env = {{"TMUX_TMPDIR", tmpdir.str()}, {"TMUX", std::nullopt}, {"TMUX_PANE", std::nullopt}}});
  std::shared_ptr<RecordingRunner> recording = std::make_shared<RecordingRunner>(real);

  nimbet::test::TempDir sessions;
  // In milliseconds; a binding made at this time is saved with spawned_at 1765900000, in seconds.
  nimbet::ManualClock clock{1'765'900'000'000};
  std::shared_ptr<TmuxBridge> bridge = new_tmux_bridge(sessions.path(), recording, clock);
  nimbet::state::StateEngine engine{clock, std::make_unique<nimbet::test::FakeSessionProbe>()};
};

}  // namespace

TEST_F(PrivateTmux, LivePaneIsTheExactSessionsOnly) {
  new_session("nt-0000abcd");
  // Near misses of another name: a longer session name, and a window called by it.
  new_session("nt-0000abce5", "nt-0000abce");

  PaneLookup live = run_awaitable(lookup_live_pane(*real, "nt-0000abcd"));
  EXPECT_EQ(live.state, PaneLookup::State::Live);
  EXPECT_EQ(live.pane_id, pane_of("nt-0000abcd"));
  EXPECT_TRUE(live.pane_id.starts_with("%"));

  // A plain tmux target also matches by prefix, so nt-0000abce would reach nt-0000abce5. The
  // lookup must report no pane instead, with an error that classifies as a session that is gone.
  PaneLookup missing = run_awaitable(lookup_live_pane(*real, "nt-0000abce"));
  EXPECT_EQ(missing.state, PaneLookup::State::None);
  EXPECT_EQ(missing.error, "tmux list-panes failed: can't find session: nt-0000abce");
  EXPECT_EQ(classify_tmux_error(missing.error), TmuxErrorKind::SessionGone);

  ASSERT_TRUE(tmux({"kill-server"}));
  // A server that is not running counts the same as a missing session: state None, not some third
  // outcome.
  PaneLookup no_server = run_awaitable(lookup_live_pane(*real, "nt-0000abcd"));
  EXPECT_EQ(no_server.state, PaneLookup::State::None) << no_server.error;
  EXPECT_FALSE(run_awaitable(live_pane_id(*real, "nt-0000abcd")));
}

TEST_F(PrivateTmux, BadgeLandsOnTheExactSessionOnly) {
  new_session("nt-0000abcd5");
  const std::string untouched = option("nt-0000abcd5", "status-right");
  // If both readings failed, they would be equal and the comparisons below would prove nothing.
  ASSERT_NE(untouched, "<error>");

  bridge->with_pending([](PendingMap& m) { m.emplace("nt-0000abcd", new_pending_registration("claude", "/w", std::nullopt, 1)); });
  run_awaitable(bind_hook_session(*bridge, engine, "claude", "S1", "nt-0000abcd", "/tmp/p"));
  EXPECT_TRUE(bridge->binding("S1"));  // bound from the registration; its session does not exist
  // Shows that the badge was attempted once. The neighbour's unchanged status line therefore means
  // the target missed it, not that nothing was sent.
  EXPECT_EQ(recording->count("set-option"), 1);
  EXPECT_EQ(option("nt-0000abcd5", "status-right"), untouched);

  // The counterpart: once the named session exists, the badge arrives there, and the longer-named
  // neighbour still keeps its own status line.
  new_session("nt-0000abce");
  bridge->with_pending([](PendingMap& m) { m.emplace("nt-0000abce", new_pending_registration("claude", "/w", std::nullopt, 1)); });
  run_awaitable(bind_hook_session(*bridge, engine, "claude", "S2", "nt-0000abce", "/tmp/p"));
  EXPECT_EQ(option("nt-0000abce", "status-right"), kBadge + "\n");
  EXPECT_EQ(option("nt-0000abcd5", "status-right"), untouched);
}

TEST_F(PrivateTmux, SessionsNotNamedByTheLauncherNeverBind) {
  // Upper case, seven digits instead of eight, and no prefix at all. Each name has both a live
  // session and a registration, so the name alone is the reason for refusing it.
  for (std::string name : {"NT-0000ABCD", "nt-0000abc", "foo"}) {
    new_session(name);
    const std::string before = option(name, "status-right");
    bridge->with_pending([&](PendingMap& m) { m.emplace(name, new_pending_registration("claude", "", std::nullopt, 1)); });
    run_awaitable(bind_hook_session(*bridge, engine, "claude", "S-" + name, name, "/tmp/p"));
    EXPECT_EQ(option(name, "status-right"), before);
  }
  EXPECT_TRUE(bridge->bindings().empty());
  // Names are turned away before tmux is asked anything. The option readings above went through
  // the other runner and are not recorded.
  EXPECT_TRUE(recording->calls().empty());
}

TEST_F(PrivateTmux, PaneReadyLeavesCopyMode) {
  new_session("nt-0000abcd");
  const std::string pane = pane_of("nt-0000abcd");
  // In copy mode tmux takes keys as its own commands, so text sent to the pane would not reach the
  // program in it.
  ASSERT_TRUE(tmux({"copy-mode", "-t", pane}));
  auto in_mode = [&] { return tmux({"display-message", "-p", "-t", pane, "#{pane_in_mode}"}).value_or("?"); };
  ASSERT_EQ(in_mode(), "1\n");

  EXPECT_EQ(run_awaitable(ensure_pane_ready_lookup(*bridge, "nt-0000abcd")).pane_id, pane);
  EXPECT_EQ(in_mode(), "0\n");
  EXPECT_EQ(recording->count("send-keys"), 1);

  // The pane is already out of copy mode, so the second call sends no further key and the count
  // stays at 1.
  EXPECT_EQ(run_awaitable(ensure_pane_ready_lookup(*bridge, "nt-0000abcd")).pane_id, pane);
  EXPECT_EQ(recording->count("send-keys"), 1);

  EXPECT_EQ(run_awaitable(ensure_pane_ready_lookup(*bridge, "nt-0000abce")).state, PaneLookup::State::None);
}

TEST_F(PrivateTmux, UnregisteredLiveSessionIsRecoveredThenRotated) {
  new_session("nt-0000abcd");
  nimbet::log::Capture capture;
  // No registration was made for this name, so the bind has to rebuild one from the live pane. Its
  // folder comes from the hook's arguments and its spawn time from the clock, as the file below
  // shows.
  run_awaitable(bind_hook_session(*bridge, engine, "claude", "S1", "nt-0000abcd", "/tmp/p"));
  auto texts = capture.texts("app_lib::tmux_bridge");
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1],
            "[NT_TRACE][tmux:recover] ai_session=S1 tmux_name=nt-0000abcd tool=claude (rebuilt from live pane; no "
            "pending registration)");
  EXPECT_EQ(texts[2], "[NT_TRACE][tmux:bind] ai_session=S1 tmux_name=nt-0000abcd tool=claude");
  EXPECT_EQ(nimbet::files::read_file(bridge->persist_path()),
            "[\n  {\n    \"tmux_name\": \"nt-0000abcd\",\n    \"ai_session_id\": \"S1\",\n    \"tool\": \"claude\",\n"
            "    \"cwd\": \"/tmp/p\",\n    \"launcher\": null,\n    \"spawned_at\": 1765900000\n  }\n]");
  EXPECT_EQ(option("nt-0000abcd", "status-right"), kBadge + "\n");

  // The agent starts a new session in the same terminal: the binding moves.
  run_awaitable(bind_hook_session(*bridge, engine, "claude", "S2", "nt-0000abcd", "/tmp/p"));
  // One tmux session carries one binding: S1 is taken out, and S2 remembers it as the session it
  // replaced.
  EXPECT_FALSE(bridge->binding("S1"));
  EXPECT_EQ(bridge->binding("S2")->superseded_session_id, "S1");

  // The terminal is closed: the next new session finds no pane.
  ASSERT_TRUE(tmux({"kill-session", "-t", session_target("nt-0000abcd")}));
  // With the pane gone, S3 is not bound and S2 stays in memory marked as uncontrollable. Since
  // only controllable bindings are saved, the file ends up as an empty list.
  run_awaitable(bind_hook_session(*bridge, engine, "claude", "S3", "nt-0000abcd", "/tmp/p"));
  EXPECT_FALSE(bridge->binding("S2")->controllable);
  EXPECT_FALSE(bridge->binding("S3"));
  EXPECT_EQ(nimbet::files::read_file(bridge->persist_path()), "[]");
}
