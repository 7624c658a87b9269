// POST /permission over loopback against the application's route table: each road a
// request can take, the waits, and clients that hang up.
#include <gtest/gtest.h>

#include <future>

#include "fakes/http_client.h"
#include "fakes/run_awaitable.h"
#include "hook_request.h"
#include "permission/approval_commands_ui.h"
#include "permission/http_permission_routes.h"
#include "permission/permission_dedup.h"
#include "pipeline_rig.h"

using namespace nimbet;
using namespace std::chrono_literals;
using test::ActivityEntry;
using test::eventually;
using test::HookPermission;
using test::hook_answer;
using test::HttpReply;
using test::PipelineRig;

namespace {

// Runs a server on a loopback port for each test and talks to it over HTTP, while decisions are
// made in-process through resolve(). Tests whose name starts with "Custom" get no rig from SetUp
// and must call start() themselves before using `rig` or `port`.
class Pipeline : public ::testing::Test {
 protected:
  // Declared before the rig and so destroyed after it, which keeps the capture in place while the
  // rig shuts down.
  log::Capture cap;
  std::unique_ptr<PipelineRig> rig;
  int port = 0;

  // Can be called again within a test: the new rig is built before the old one is destroyed, and
  // `port` then names the new server. A failed ASSERT leaves this function but not the calling
  // test.
  void start(tools::AllToolConfigs configs = PipelineRig::default_configs(),
             permission::ApprovalSettings settings = permission::ApprovalSettings::defaults(), unsigned workers = 2) {
    rig = std::make_unique<PipelineRig>(std::move(configs), std::move(settings));
    rig->run_background();
    port = rig->serve(workers);
    ASSERT_NE(port, 0);
  }
  void SetUp() override {
    if (!std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).starts_with("Custom")) start();
  }

  // Sends from a thread of its own, so the test can go on while the request waits for a decision.
  // Port and request text are copied, so `p` may be a temporary. The future's destructor blocks
  // until the exchange has ended, so settle the request before dropping it.
  std::future<std::optional<HttpReply>> post(const HookPermission& p) {
    return std::async(std::launch::async,
                      [port = port, req = p.request(port)] { return test::http_exchange(port, req, 20s); });
  }
  // Blocks the test thread, so it suits requests that are answered without a decision; a queued
  // one could not be resolved meanwhile.
  std::optional<HttpReply> post_now(const HookPermission& p) { return test::http_exchange(port, p.request(port), 20s); }

  // Waits until the request's phone step is done (the last step before the wait).
  bool waiting(std::size_t sends = 1) {
    return eventually([&] {
      std::size_t n = 0;
      for (const auto& t : cap.texts(permission::kHttpPermissionLogTarget))
        if (t.starts_with("send approval")) ++n;
      return n >= sends;
    });
  }
  // Settles a queued entry through the same command the interface uses, without going through
  // HTTP.
  bool resolve(const std::string& id, const std::string& decision) {
    return test::run_awaitable(
        permission::approval_resolve(*rig->app, *rig->approvals, *rig->ble, *rig->engine, id, decision));
  }
  // The placeholder texts differ from any expected body, so a missing answer or reply shows up as
  // a failed comparison. Call it once per future.
  static std::string body_of(std::future<std::optional<HttpReply>>& f) {
    if (f.wait_for(20s) != std::future_status::ready) return "<no answer>";
    auto r = f.get();
    return r ? r->body : "<no reply>";
  }
  // Drops to 0 some time after the reply, because the key is removed by a later task; poll it with
  // eventually() rather than reading it once.
  std::size_t inflight() { return permission::inflight_count(*rig->st->permission->permission_in_flight); }
};

// The keys of the state:change payload the pipeline wrote (the transport keys aside).
nlohmann::json state_part(const nlohmann::json& change) {
  nlohmann::json out;
  // An absent key becomes null, so an expected {"detail", nullptr} matches a missing detail as
  // well as a null one.
  for (const char* k : {"state", "tool", "detail", "source", "path", "cwd"}) out[k] = change.value(k, nlohmann::json());
  return out;
}

TEST_F(Pipeline, QueuedAndDecided) {
  rig->link_up();
  auto reply = post({});
  ASSERT_TRUE(waiting());

  EXPECT_EQ(rig->pending_ids(), std::vector<std::string>{"t1"});
  EXPECT_EQ(rig->approval_updates(), 1u);
  auto changes = rig->state_changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(state_part(changes[0]), (nlohmann::json{{"state", "approval"}, {"tool", "Bash"}, {"detail", nullptr},
                                                    {"source", "claude"}, {"path", "/w"}, {"cwd", "/w"}}));
  auto approvals = rig->phone_events("PermissionRequest");
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0]["pending_approvals"], 1);
  EXPECT_EQ(approvals[0]["src_abbr"], "CC");
  EXPECT_EQ(approvals[0]["msg"], "rm -rf build");
  EXPECT_EQ(approvals[0]["prompt"]["timeout_secs"], 10);
  // The timeout of 10 s is added to the wall clock as 10,000 ms. The exact match needs the rig's
  // clock to stand still between the send and this line.
  EXPECT_EQ(approvals[0]["prompt"]["deadline_ms"], rig->clock.wall_ms() + 10'000);
  EXPECT_EQ(rig->activity(), (std::vector<ActivityEntry>{{"info", "hook", "[claude] permission: Bash (risk=High)"},
                                                         {"info", "ble", "→ approval: Bash"}}));
  EXPECT_EQ(inflight(), 1u);

  // Until here the request has been queued, shown and sent to the phone, but has no reply; this
  // call is what lets the HTTP answer go out.
  ASSERT_TRUE(resolve("t1", "deny"));
  auto r = reply.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_EQ(r->body, hook_answer("deny"));

  auto lines = test::leveled(cap, permission::kHttpPermissionLogTarget);
  EXPECT_EQ(lines.front(), "info [CHAIN] post_permission: ENTER source=claude version=0.9.0 tool=Bash session=S");
  EXPECT_EQ(lines.back(), "info [CHAIN] post_permission: rx resolved with behavior=deny");
  EXPECT_EQ(rig->activity().back(), (ActivityEntry{"info", "approval", "claude: Bash → deny"}));
  EXPECT_EQ(rig->approval_updates(), 3u) << "enqueue, the command, the announcement";
  EXPECT_EQ(state_part(rig->state_changes().back())["state"], "idle") << "the post-decision state";
  EXPECT_TRUE(eventually([&] { return inflight() == 0; }));
}

TEST_F(Pipeline, AFailedPhoneSendStillWaitsAndAnyDecisionTextComesBackUnchanged) {
  // No link: the send fails.
  auto reply = post({});
  ASSERT_TRUE(waiting());
  EXPECT_TRUE(cap.contains("send approval failed: no link up (BLE down, relay not connected)"));
  EXPECT_EQ(rig->activity().back(),
            (ActivityEntry{"warn", "ble", "Send approval failed: no link up (BLE down, relay not connected)"}));
  // The entry stays queued after the failed send and can still be decided. The text is neither
  // allow nor deny and reaches the client as it was given.
  ASSERT_TRUE(resolve("t1", "answer:1"));
  EXPECT_EQ(body_of(reply), hook_answer("answer:1"));
}

TEST_F(Pipeline, CustomDetailOfTheApprovalState) {
  const nlohmann::json ask = {{"questions", {{{"question", "Which one?"}, {"options", {"a", "b"}}}}}};
  struct Case {
    std::string source, tool;
    nlohmann::json input;
    nlohmann::json detail;
  };
  // Kilo and opencode show the command as detail, while claude and codex leave it null for the
  // same tool and input. For AskUserQuestion the detail is the text of the question.
  for (const Case& c : {
           Case{"kilo", "Bash", {{"command", "make"}}, "make"},
           Case{"opencode", "Bash", {{"command", "make"}}, "make"},
           Case{"claude", "Bash", {{"command", "make"}}, nullptr},
           Case{"codex", "Bash", {{"command", "make"}}, nullptr},
           Case{"claude", "AskUserQuestion", ask, "Which one?"},
       }) {
    SCOPED_TRACE(c.source + " " + c.tool);
    // Without this the send line of the previous case would satisfy waiting() at once, before the
    // new request was queued.
    cap.clear();
    start();
    auto reply = post({.source = c.source, .tool = c.tool, .input = c.input});
    ASSERT_TRUE(waiting());
    auto changes = rig->state_changes();
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes[0]["detail"], c.detail);
    ASSERT_TRUE(resolve("t1", "allow"));
    EXPECT_EQ(body_of(reply), hook_answer("allow"));
  }
}

TEST_F(Pipeline, AutoApprovedAtOnceWithoutQueueEventsOrPhone) {
  rig->link_up();
  // This command is rated Low and passes at once, while the default one, rm -rf build, is rated
  // High and has to wait.
  auto r = post_now({.input = {{"command", "ls -la"}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, hook_answer("allow"));
  EXPECT_EQ(rig->activity(), (std::vector<ActivityEntry>{{"info", "hook", "[claude] permission: Bash (risk=Low)"},
                                                         {"info", "approval", "Auto-approved: Bash"}}));
  EXPECT_TRUE(rig->pending_ids().empty());
  EXPECT_TRUE(rig->events.named("state:change").empty());
  EXPECT_EQ(rig->approval_updates(), 0u);
  EXPECT_TRUE(rig->phone().empty());
  EXPECT_TRUE(eventually([&] { return inflight() == 0; }));
}

TEST_F(Pipeline, CustomTimeoutOfZero) {
  struct Case {
    std::string name;
    std::string source;
    std::optional<tools::TimeoutAction> action;  // none: the tool has no configuration entry
    std::string behavior;
    bool deny_trace;
  };
  for (const Case& c : {
           Case{"pass_to_client", "claude", tools::TimeoutAction::PassToClient, "passthrough", false},
           Case{"allow", "claude", tools::TimeoutAction::Allow, "allow", false},
           Case{"deny", "claude", tools::TimeoutAction::Deny, "deny", true},
           Case{"no entry, default 0", "mystery", std::nullopt, "deny", true},
       }) {
    SCOPED_TRACE(c.name);
    cap.clear();
    auto configs = PipelineRig::default_configs();
    // For "mystery" no tool entry is touched, so the zero comes from the default timeout in the
    // settings and the result is deny.
    if (c.action) {
      configs.tools["claude"].timeout_seconds = 0;
      configs.tools["claude"].timeout_action = *c.action;
    }
    auto settings = permission::ApprovalSettings::defaults();
    if (!c.action) settings.default_timeout = {0, 0};
    start(configs, settings);
    rig->link_up();
    // Both rounds send the same request. For pass_to_client this shows that a passthrough from a
    // zero timeout is not kept: the second round gets passthrough again, whereas a passthrough
    // chosen by a decision is replayed as allow.
    for (int round = 0; round < 2; ++round) {  // the second is no replay of the first
      auto r = post_now({.source = c.source});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, hook_answer(c.behavior));
      // Until the key's removal has run, an identical request would follow this one.
      ASSERT_TRUE(eventually([&] { return inflight() == 0; }));
    }
    // Entry 0 is the hook line with the risk, so the outcome is entry 1. It uses a plain "->",
    // unlike the arrow in the line for a decided request.
    EXPECT_EQ(rig->activity()[1],
              (ActivityEntry{"info", "approval", c.source + ": Bash -> " + c.behavior + " (timeout=0)"}));
    EXPECT_TRUE(rig->pending_ids().empty());
    EXPECT_TRUE(rig->events.named("state:change").empty());
    EXPECT_EQ(rig->approval_updates(), 0u);
    EXPECT_TRUE(rig->phone().empty());
    const std::string trace = "warn [NT_TRACE][approval:deny_origin] origin=timeout_zero source=" + c.source +
                              " session=S tool=Bash id=t1";
    auto lines = test::leveled(cap, permission::kPermissionQueueLogTarget);
    // One trace per denied round makes two; allow and passthrough leave none.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), trace), c.deny_trace ? 2 : 0);
  }
}

TEST_F(Pipeline, APassthroughIsReplayedAsAllowOnce) {
  rig->link_up();
  auto first = post({});
  ASSERT_TRUE(waiting());
  ASSERT_TRUE(resolve("t1", "passthrough"));
  EXPECT_EQ(body_of(first), hook_answer("passthrough"));
  // While the key is still registered an identical request would join as a follower and get
  // passthrough, so the replay would not be reached.
  ASSERT_TRUE(eventually([&] { return inflight() == 0; }));
  // Snapshots taken before the replay, so that the checks below measure what the replay alone
  // adds: no activity and no approval update, but one state change to working and one phone event.
  const auto activity = rig->activity().size();
  const auto updates = rig->approval_updates();
  const auto changes = rig->state_changes().size();

  auto again = post_now({});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, hook_answer("allow"));
  EXPECT_TRUE(rig->pending_ids().empty());
  EXPECT_EQ(rig->activity().size(), activity);
  EXPECT_EQ(rig->approval_updates(), updates);
  ASSERT_EQ(rig->state_changes().size(), changes + 1);
  EXPECT_EQ(rig->state_changes().back()["state"], "working");
  EXPECT_EQ(rig->phone_events("PermissionReplayAccepted").size(), 1u);

  // Used once: the third is queued again.
  auto third = post({});
  // Two, because the send line of the first request is still in the capture; the replayed one sent
  // no approval.
  ASSERT_TRUE(waiting(2));
  EXPECT_EQ(rig->pending_ids(), std::vector<std::string>{"t1"});
  ASSERT_TRUE(resolve("t1", "deny"));
  EXPECT_EQ(body_of(third), hook_answer("deny"));
}

TEST_F(Pipeline, AReasonixDecisionIsRepeatedForAnEqualRequest) {
  // nlohmann::json keeps object keys sorted, so this input and the one sent later with its keys
  // the other way round are equal values.
  const nlohmann::json input = {{"b", 1}, {"a", "x"}};
  auto first = post({.source = "reasonix", .input = input, .id = "r1"});
  ASSERT_TRUE(waiting());
  ASSERT_TRUE(resolve("r1", "deny"));
  EXPECT_EQ(body_of(first), hook_answer("deny"));
  const auto updates = rig->approval_updates();
  const auto changes = rig->state_changes().size();

  // The new id gives another in-flight key, so this request cannot follow the first, and no wait
  // for the key's removal is needed. Unlike a replayed passthrough, the repeated deny adds no
  // state change.
  auto again = post_now({.source = "reasonix", .input = {{"a", "x"}, {"b", 1}}, .id = "r2"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, hook_answer("deny"));
  EXPECT_TRUE(rig->pending_ids().empty());
  EXPECT_EQ(rig->approval_updates(), updates);
  EXPECT_EQ(rig->state_changes().size(), changes);
}

TEST_F(Pipeline, FollowersGetTheLeadersDecisionAndAreNeverShown) {
  rig->link_up();
  auto leader = post({});
  ASSERT_TRUE(waiting());
  std::vector<std::future<std::optional<HttpReply>>> followers;
  for (int i = 0; i < 3; ++i) followers.push_back(post({}));
  // The three must be waiting before the decision. One arriving after the key's removal would
  // lead, be queued and stay unanswered.
  ASSERT_TRUE(eventually([&] {
    std::size_t n = 0;
    for (const auto& t : cap.texts(permission::kDedupLogTarget))
      if (t.starts_with("[DEDUP] permission: follower waiting on key=")) ++n;
    return n == 3;
  }));
  ASSERT_TRUE(resolve("t1", "allow"));
  EXPECT_EQ(body_of(leader), hook_answer("allow"));
  for (auto& f : followers) EXPECT_EQ(body_of(f), hook_answer("allow"));
  EXPECT_EQ(rig->phone_events("PermissionRequest").size(), 1u);
  EXPECT_EQ(rig->state_changes().size(), 3u)
      << "the leader's approval state, its post-decision state, the empty queue after the command";
  // Of the four requests only the leader leaves a hook entry; the followers join before anything
  // is shown.
  std::size_t hook_entries = 0;
  for (const auto& e : rig->activity()) hook_entries += e.source == "hook";
  EXPECT_EQ(hook_entries, 1u);
}

TEST_F(Pipeline, ALeaderWhoseClientHangsUpReleasesItsFollowersWithDenyAndItsEntryWaits) {
  // A bare connection instead of post(), because the test has to close it while the request is
  // still unanswered.
  test::HttpConnection leader(port);
  ASSERT_TRUE(leader.send(HookPermission{}.request(port)));
  ASSERT_TRUE(waiting());
  auto follower = post({});
  ASSERT_TRUE(eventually([&] { return cap.contains("[DEDUP] permission: follower waiting on key="); }));

  leader.close();
  // The hang-up ends the leader's wait and releases its guard with nothing published, so the
  // follower gets deny although nobody decided. The queue entry is separate and survives.
  EXPECT_EQ(body_of(follower), hook_answer("deny"));
  EXPECT_TRUE(eventually([&] { return inflight() == 0; }));
  EXPECT_EQ(rig->pending_ids(), std::vector<std::string>{"t1"}) << "the entry stays until something settles it";
  EXPECT_FALSE(cap.contains("rx resolved"));

  // Settling it later is harmless: nobody waits for the answer any more.
  EXPECT_TRUE(resolve("t1", "allow"));
  EXPECT_TRUE(rig->pending_ids().empty());
  EXPECT_FALSE(cap.contains("rx resolved"));

  // The key is free again: the next identical request leads and is queued.
  auto next = post({});
  ASSERT_TRUE(waiting(2));
  EXPECT_EQ(rig->pending_ids(), std::vector<std::string>{"t1"});
  ASSERT_TRUE(resolve("t1", "deny"));
  EXPECT_EQ(body_of(next), hook_answer("deny"));
}

TEST_F(Pipeline, CustomWaitingRequestsHoldNoWorker) {
  start(PipelineRig::default_configs(), permission::ApprovalSettings::defaults(), /*workers=*/1);
  std::vector<std::future<std::optional<HttpReply>>> waiting_requests;
  // Each request has its own id and therefore its own key, so all five lead and are queued instead
  // of following one another.
  for (int i = 0; i < 5; ++i) waiting_requests.push_back(post({.id = "t" + std::to_string(i)}));
  ASSERT_TRUE(waiting(5));
  auto other = post({.session = "S2", .id = "x"});
  ASSERT_TRUE(waiting(6));

  // One worker, six waiting requests: the cancel route is still served.
  auto r = test::http_exchange(port, test::build_request({.path = "/permission/cancel", .body = R"({"session_id":"S"})"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The cancel names session S, so its five requests are denied, while x of session S2 stays
  // queued and is decided below.
  for (auto& f : waiting_requests) EXPECT_EQ(body_of(f), hook_answer("deny"));
  EXPECT_EQ(rig->pending_ids(), std::vector<std::string>{"x"});
  auto activity = rig->activity();
  // The five cancelled requests share a single activity entry.
  EXPECT_EQ(std::count_if(activity.begin(), activity.end(),
                          [](const ActivityEntry& e) {
                            return e.message.starts_with("Cancelled: [") && e.message.ends_with("(terminal decided)");
                          }),
            1);
  ASSERT_TRUE(resolve("x", "allow"));
  EXPECT_EQ(body_of(other), hook_answer("allow"));
}

TEST_F(Pipeline, CustomEntryLinesAndTheExtraLinesOfKiloAndHermes) {
  struct Case {
    std::string source;
    std::optional<std::string> hook_version, plugin_version;
    std::vector<std::string> lines;  // of app_lib::http_permission up to the phone step
  };
  const std::string input = R"({"command":"rm -rf build"})";
  // The hook version wins over the plugin version, and with neither the line says unknown. The
  // last case shows that the source is matched with its case: "Hermes" gets none of the extra
  // lines of "hermes".
  for (const Case& c : {
           Case{"claude", "1.0", "2.0", {"info [CHAIN] post_permission: ENTER source=claude version=1.0 tool=Bash session=S"}},
           Case{"claude", std::nullopt, "2.0", {"info [CHAIN] post_permission: ENTER source=claude version=2.0 tool=Bash session=S"}},
           Case{"claude", std::nullopt, std::nullopt,
                {"info [CHAIN] post_permission: ENTER source=claude version=unknown tool=Bash session=S"}},
           Case{"kilo", "1.0", std::nullopt,
                {"info [CHAIN] post_permission: ENTER source=kilo version=1.0 tool=Bash session=S",
                 "info [KILO] /permission enter session=S version=1.0 tool=Bash id=t1 input=" + input}},
           Case{"hermes", "1.0", std::nullopt,
                {"info [CHAIN] post_permission: ENTER source=hermes version=1.0 tool=Bash session=S",
                 "info [HERMES] /permission enter session=S version=1.0 tool=Bash id=t1 input=" + input,
                 "info [HERMES] /permission assessed risk=High session=S tool=Bash id=t1",
                 "info [HERMES] /permission queued session=S tool=Bash id=t1 timeout_secs=10"}},
           Case{"Hermes", "1.0", std::nullopt,
                {"info [CHAIN] post_permission: ENTER source=Hermes version=1.0 tool=Bash session=S"}},
       }) {
    SCOPED_TRACE(c.source);
    start();
    // Cleared after start(), so the captured lines begin with this request and can be compared as
    // a whole list.
    cap.clear();
    auto reply = post({.source = c.source, .hook_version = c.hook_version, .plugin_version = c.plugin_version});
    ASSERT_TRUE(waiting());
    auto lines = test::leveled(cap, permission::kHttpPermissionLogTarget);
    // waiting() has just seen this line, and the leader logs nothing more until it is resolved, so
    // it is the last one.
    lines.pop_back();  // the phone step
    EXPECT_EQ(lines, c.lines);
    ASSERT_TRUE(resolve("t1", "deny"));
    EXPECT_EQ(body_of(reply), hook_answer("deny"));
    const bool resolved_line = cap.contains("[HERMES] /permission resolved session=S tool=Bash id=t1 decision=deny");
    EXPECT_EQ(resolved_line, c.source == "hermes");
  }
  // A long input is cut to 1200 characters in the enter line; the auto-approved line.
  start();
  cap.clear();
  // The JSON is 15 characters up to and including "ls ", then 2000 letters and 2 closing
  // characters, 2017 in all. The cut at 1200 keeps the first 15 and 1185 letters, so the logged
  // text has no closing quote or brace.
  const std::string long_command(2000, 'a');
  auto r = post_now({.source = "hermes", .input = {{"command", "ls " + long_command}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, hook_answer("allow"));
  const std::string full = R"({"command":"ls )" + long_command + R"("})";
  // Index 1, since the general ENTER line comes first.
  EXPECT_EQ(test::leveled(cap, permission::kHttpPermissionLogTarget)[1],
            "info [HERMES] /permission enter session=S version=0.9.0 tool=Bash id=t1 input=" + full.substr(0, 1200));
  // The auto-approved line is logged under the queue's target, not the HTTP one, and is the only
  // line there for this request.
  EXPECT_EQ(test::leveled(cap, permission::kPermissionQueueLogTarget),
            std::vector<std::string>{"info [HERMES] /permission auto-approved session=S tool=Bash id=t1"});
}

}  // namespace
