// The terminal operations of remote control against a real tmux on a private server, with a
// small menu program in the pane standing in for the agent tool. The short waits run on
// real time.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/clock.h"
#include "core/text.h"
#include "core/timer.h"
#include "fakes/run_awaitable.h"
#include "fakes/temp_dir.h"
#include "platform/process_runner.h"
#include "tmux/tmux_bridge.h"
#include "tmux/tmux_bridge_control.h"
#include "tmux/tmux_command.h"
#include "tmux/tmux_control.h"
#include "tmux/tmux_persist.h"

using namespace nimbet;
using namespace nimbet::tmux;
using namespace std::chrono_literals;
using test::run_awaitable;

namespace {

// Real-time waits, each on a thread of its own.
class ThreadTimer final : public Timer {
 public:
  // The thread is detached and nothing joins it, so whatever fn touches must still exist when the
  // delay ends.
  void after(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    std::thread([delay, fn = std::move(fn)] {
      std::this_thread::sleep_for(delay);
      fn();
    }).detach();
  }
};

const std::string kName = "nt-0000beef";

class MenuTui : public ::testing::Test {
 protected:
  void SetUp() override {
    // With /dev/null as its configuration tmux ignores the user's own settings, and the fixed size
    // keeps line wrapping the same from one machine to the next.
    ASSERT_TRUE(tmux({"-f", "/dev/null", "new-session", "-d", "-s", kName, "-x", "80", "-y", "24",
                      NIMBET_FAKE_MENU_TUI}));
    bind();
    ASSERT_TRUE(screen_shows("ready"));
  }
  void TearDown() override { (void)tmux({"kill-server"}); }

  void bind() {
    bridge->with_bindings(
        [](BindingMap& m) { m.insert_or_assign("S1", new_tmux_binding(kName, "S1", "claude", "/w", std::nullopt, 1)); });
  }
  Result<std::string> tmux(std::vector<std::string> args) { return run_awaitable(run_tmux(*real, std::move(args))); }
  std::string screen() { return tmux({"capture-pane", "-p", "-t", session_target(kName)}).value_or(""); }
  // Waits (up to 5 s) until the pane shows `text`.
  bool screen_shows(const std::string& text) {
    // A failed capture reads as an empty screen, so it costs one of the hundred tries and does not
    // end the wait.
    for (int i = 0; i < 100; ++i) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "pane never showed \"" << text << "\":\n" << screen();
    return false;
  }
  std::string box() { return read_input_line(screen()); }

  test::TempDir tmpdir;
  // TMUX_TMPDIR places the server's socket in the test's own directory, so kill-server ends that
  // server alone. TMUX gets no value because a client that finds it set talks to the server named
  // there instead. The initializer reads tmpdir, which must stay declared above.
  std::shared_ptr<platform::LinuxProcessRunner> real = std::make_shared<platform::LinuxProcessRunner>(
      platform::LinuxProcessRunner::Options{
          .env = {{"TMUX_TMPDIR", tmpdir.str()}, {"TMUX", std::nullopt}, {"TMUX_PANE", std::nullopt}}});
  test::TempDir sessions;
  ManualClock clock;
  std::shared_ptr<TmuxBridge> bridge = new_tmux_bridge(sessions.path(), real, clock);
  ThreadTimer timer;
};

}  // namespace

TEST_F(MenuTui, TextAndSlashCommandsAreTypedAsTheyStand) {
  // -R and -X are also options of send-keys, so these texts would be taken as such if they were
  // not sent literally. The newline in the expected line rejects a longer submission.
  for (const std::string text : {"-R fix", "-X cancel", "/none"}) {
    ASSERT_TRUE(run_awaitable(send_text(*bridge, timer, "S1", text)));
    EXPECT_TRUE(screen_shows("submitted: " + text + "\n")) << text;
  }
  // Carriage return and line feed become one space each, hence two spaces between a and b.
  ASSERT_TRUE(run_awaitable(send_text(*bridge, timer, "S1", "a\r\nb")));
  EXPECT_TRUE(screen_shows("submitted: a  b\n"));
  EXPECT_EQ(parse_picker_options(screen()).options.size(), 0u);  // "/none" opened nothing
}

TEST_F(MenuTui, InterruptRestoresTheLastPromptAndClearLineEmptiesTheBox) {
  ASSERT_TRUE(run_awaitable(send_text(*bridge, timer, "S1", "fix the tests")));
  ASSERT_TRUE(screen_shows("submitted: fix the tests"));
  ASSERT_TRUE(run_awaitable(send_control_keys(*bridge, "S1", ControlKey::Interrupt)));
  EXPECT_EQ(run_awaitable(read_session_input_line(*bridge, timer, "S1")), "fix the tests");
  ASSERT_TRUE(run_awaitable(send_control_keys(*bridge, "S1", ControlKey::ClearLine)));
  // The program redraws in its own time after the key, so the box is polled before it is judged.
  for (int i = 0; i < 100 && !box().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(box(), "");
}

TEST_F(MenuTui, OpenSelectNextLevelConfirmAndCancel) {
  auto options = run_awaitable(open_picker(*bridge, timer, "S1", "/model"));
  ASSERT_TRUE(options) << options.error();
  ASSERT_EQ(options->size(), 3u);
  EXPECT_EQ((*options)[1].label, "Sonnet");
  EXPECT_TRUE((*options)[1].current);
  EXPECT_EQ((*options)[0].description, "Most capable");

  // Options are chosen by the number shown, counted from 1, while the vector counts from 0. Number
  // 3 opens a second menu, which comes back in next_level and is chosen from without another
  // open_picker.
  auto next = run_awaitable(select_picker_option(*bridge, timer, "S1", 3));
  ASSERT_TRUE(next) << next.error();
  ASSERT_TRUE(next->next_level);
  EXPECT_EQ(next->next_level->size(), 2u);
  auto done = run_awaitable(select_picker_option(*bridge, timer, "S1", 2));
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->next_level);
  EXPECT_TRUE(screen_shows("chose: 2 of 2"));

  ASSERT_TRUE(run_awaitable(open_picker(*bridge, timer, "S1", "/model")));
  // This choice leads to a confirmation, which select_picker_option answers itself: the test sends
  // no key of its own.
  auto confirmed = run_awaitable(select_picker_option(*bridge, timer, "S1", 1));
  ASSERT_TRUE(confirmed);
  EXPECT_FALSE(confirmed->next_level);
  EXPECT_TRUE(screen_shows("confirmed"));

  ASSERT_TRUE(run_awaitable(open_picker(*bridge, timer, "S1", "/model")));
  ASSERT_TRUE(run_awaitable(cancel_picker(*bridge, timer, "S1")));
  EXPECT_TRUE(parse_picker_options(screen()).options.empty());
  auto closed = run_awaitable(select_picker_option(*bridge, timer, "S1", 1));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), std::string(kPickerClosed));
}

TEST_F(MenuTui, AKilledPaneGivesGoneThenNotControllable) {
  ASSERT_TRUE(tmux({"kill-session", "-t", session_target(kName)}));
  // Killing the only session ends the tmux server as well. Another session starts it again, so the
  // next query hears that the session is missing, not that no server is running.
  ASSERT_TRUE(tmux({"-f", "/dev/null", "new-session", "-d", "-s", "keepalive", "sleep", "600"}));
  auto gone = run_awaitable(send_text(*bridge, timer, "S1", "x"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(classify_tmux_error(gone.error()), TmuxErrorKind::SessionGone);
  // The first failure marked the binding, so the same call now gets a different kind of error.
  auto after = run_awaitable(send_text(*bridge, timer, "S1", "x"));
  ASSERT_FALSE(after);
  EXPECT_EQ(classify_tmux_error(after.error()), TmuxErrorKind::NotControllable);
}
