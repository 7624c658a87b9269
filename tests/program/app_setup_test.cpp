/*
 * Checks how waiting approvals time out and how each tool's timeout action reaches the approval
 * queue. A hand-moved clock decides which approvals are due, and a separate hand-fired timer
 * decides when the loop makes a pass, so no test waits in real time. A pass takes the due
 * approvals out of the queue, answers them, and emits a single update event if it settled
 * something. The configuration tests follow the actions from the tool store into the queue's
 * settings, by a copy at setup and by a callback on save. The last test runs passes directly and
 * reads the event back as text.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "program/app_setup.h"
#include "core/log.h"
#include "fakes/manual_timer.h"
#include "fakes/temp_dir.h"

using namespace nimbet;
using namespace nimbet::app;
using namespace nimbet::program;
using namespace nimbet::permission;
using namespace std::chrono_literals;

namespace {

// Keeps each answer it is given, so a test can see both the text and that it came once. Closing is
// ignored.
struct Receiver final : AnswerReceiver {
  std::vector<std::string> got;
  void receive(std::string b) override { got.push_back(std::move(b)); }
  void closed() override {}
};

class TimeoutLoopTest : public ::testing::Test {
 protected:
  ManualClock clock;
  RecordingEventSink events;
  AppHandle app{events, clock, "/nonexistent/data", "/nonexistent/home"};
  test::ManualTimer timer;
  std::shared_ptr<SharedApprovalQueue> queue = std::make_shared<SharedApprovalQueue>(clock, ApprovalSettings::defaults());
  std::vector<std::shared_ptr<Receiver>> receivers;
  log::Capture capture;

  // The deadline counts from the clock's present time, so advance the clock after adding to make
  // an approval due. Receivers are kept in the order of the calls: receivers[0] belongs to the
  // first approval.
  void add(const std::string& id, uint64_t timeout_secs) {
    auto r = std::make_shared<Receiver>();
    receivers.push_back(r);
    PendingApproval e{.id = id, .session_id = "s", .source = "claude", .tool_name = "Bash"};
    e.created_at = clock.mono();
    e.deadline = saturating_deadline(e.created_at, {timeout_secs, 0});
    e.responder = Responder(r);
    queue->with_lock([&](ApprovalQueue& q) { q.enqueue(std::move(e)); });
  }
  std::vector<std::string> loop_lines() { return capture.texts(kAppSetupLogTarget); }
};

}  // namespace

TEST_F(TimeoutLoopTest, SweepsEveryTwoSecondsAndAnnouncesOnlySettledPasses) {
  add("a", 1);
  add("b", 1);
  add("c", 1);
  add("late", 60);
  // At 5 s the three deadlines of 1 s have passed, while "late" is due at 60 s.
  clock.advance(5s);
  approval_timeout_loop(queue, app, timer);

  // Nothing happens before the first wait of 2 s ends.
  ASSERT_EQ(timer.pending(), 1u);
  EXPECT_EQ(timer.next_delay(), std::chrono::nanoseconds(2s));
  EXPECT_EQ(queue->lock()->pending_count(), 4u);

  ASSERT_TRUE(timer.fire_next());
  EXPECT_EQ(queue->lock()->pending_count(), 1u);
  EXPECT_EQ(receivers[0]->got, std::vector<std::string>{"deny"});
  EXPECT_EQ(loop_lines(), std::vector<std::string>{R"([NT_TRACE][approval:timeout_loop] ids=["a", "b", "c"])"});
  // Three approvals were settled, but listeners get one event for the whole pass.
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0].name, "approval:update");
  EXPECT_EQ(events.events()[0].payload, "null");
  EXPECT_EQ(events.events()[0].window, "");

  // The next wait starts after the pass; a pass that settles nothing is silent.
  ASSERT_EQ(timer.pending(), 1u);
  EXPECT_EQ(timer.next_delay(), std::chrono::nanoseconds(2s));
  // Firing the timer does not move the clock: it is still at 5 s, so "late" is not due.
  ASSERT_TRUE(timer.fire_next());
  EXPECT_EQ(loop_lines().size(), 1u);
  EXPECT_EQ(events.events().size(), 1u);

  // The clock now reads 65 s, past the deadline of 60 s.
  clock.advance(60s);
  ASSERT_TRUE(timer.fire_next());
  EXPECT_EQ(loop_lines().back(), R"([NT_TRACE][approval:timeout_loop] ids=["late"])");
  EXPECT_EQ(events.named("approval:update").size(), 2u);
  EXPECT_EQ(timer.pending(), 1u);
}

TEST(ApprovalQueueSetup, CopiesEveryConfiguredToolsAction) {
  ManualClock clock;
  tools::AllToolConfigs configs;
  configs.tools["claude"].timeout_action = tools::TimeoutAction::PassToClient;
  configs.tools["Claude"].timeout_action = tools::TimeoutAction::Allow;  // kept under the key as given
  // Naming the key is enough: operator[] adds a configuration with default values.
  configs.tools["codex"];                                                 // deny by default
  tools::ToolConfigStore store("/nonexistent/tool_configs.json", configs);
  test::ManualTimer timer;
  SetupCollaborators setup(timer);
  auto queue = setup.new_approval_queue(clock);
  setup.copy_tool_timeouts(store, queue);
  auto q = queue->lock();
  const auto& s = q->settings();
  // Keys are compared with their case, so "claude" and "Claude" stay two entries beside "codex".
  EXPECT_EQ(s.tool_timeout_actions.size(), 3u);
  EXPECT_EQ(s.tool_timeout_actions.at("claude"), tools::TimeoutAction::PassToClient);
  EXPECT_EQ(s.tool_timeout_actions.at("Claude"), tools::TimeoutAction::Allow);
  EXPECT_EQ(s.tool_timeout_actions.at("codex"), tools::TimeoutAction::Deny);
  // Copying the actions leaves the default approval rules in place.
  EXPECT_EQ(s.rules.size(), ApprovalSettings::defaults().rules.size());
  EXPECT_EQ(q->pending_count(), 0u);

}

TEST(ApprovalQueueSetup, SaveHandsTheNewActionToTheQueue) {
  ManualClock clock;
  test::TempDir dir;
  tools::ToolConfigStore store(dir.path() / "tool_configs.json", {});
  auto queue = std::make_shared<SharedApprovalQueue>(clock, ApprovalSettings::defaults());
  tools::ToolAdvancedConfig config;
  config.timeout_action = tools::TimeoutAction::PassToClient;
  // The setter passed to save() carries the new action to the queue, so no second copy from the
  // store is needed.
  ASSERT_TRUE(store.save("Claude", config, queue_timeout_action_setter(queue)));
  EXPECT_EQ(queue->lock()->settings().tool_timeout_actions.at("Claude"), tools::TimeoutAction::PassToClient);
}

TEST(ApprovalTimeoutPass, HeadlessEventLine) {
  ManualClock clock;
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  StreamEventSink events(out);
  auto queue = std::make_shared<SharedApprovalQueue>(clock, ApprovalSettings::defaults());
  PendingApproval e{.id = "t", .session_id = "s", .source = "claude", .tool_name = "Bash"};
  e.created_at = clock.mono();
  // A deadline equal to the present time already counts as due, so the clock need not move.
  e.deadline = e.created_at;
  queue->with_lock([&](ApprovalQueue& q) { q.enqueue(std::move(e)); });
  EXPECT_TRUE(approval_timeout_pass(*queue, events).size() == 1);
  // The first pass removed the approval, so this one settles nothing and must not write a second
  // line.
  EXPECT_TRUE(approval_timeout_pass(*queue, events).empty());
  std::fflush(out);
  std::rewind(out);
  // Reads up to 4096 bytes and then shrinks the string to what was read, so the comparison covers
  // the whole output.
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), out));
  std::fclose(out);
  EXPECT_EQ(text, "{\"event\":\"approval:update\",\"payload\":null}\n");
}
