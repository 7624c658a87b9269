// The relay loop's passes against a scripted account service and a fake relay, with an
// account double and recording phone functions.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "fakes/fake_relay.h"
#include "fakes/scripted_http_server.h"
#include "platform/fake/fake_process_runner.h"
#include "program/relay_task.h"
#include "relay/cluster.h"
#include "tmux/tmux_persist.h"
#include "../relay/relay_rig.h"

namespace nimbet::program {
namespace {

using test::FakeRelay;
using test::RelayCallScript;

// The account as the loop sees it, changed by the tests between passes. set replaces token, device
// and user under one lock, as an account switch does, and leaves bound alone.
struct AccountDouble {
  std::mutex mu;
  bool bound = true;
  std::optional<std::string> token = "tok1", device = "D1", user = "1";
  template <class T>
  T get(T AccountDouble::*field) {
    // The member pointer picks the field, and its value is copied out while the lock is held.
    std::lock_guard lk(mu);
    return this->*field;
  }
  void set(std::string t, std::string d, std::string u) {
    std::lock_guard lk(mu);
    token = std::move(t);
    device = std::move(d);
    user = std::move(u);
  }
};

// Builds a RelayLoop from parts the tests can steer. Several callbacks capture this, so loop is
// the last member: it is destroyed first, while everything its callbacks use still exists.
struct LoopRig : test::RelayRig {
  FakeRelay relay;
  std::shared_ptr<AccountDouble> acct = std::make_shared<AccountDouble>();
  std::mutex mu;
  std::vector<std::string> phone_calls;
  std::set<std::string> replayed;
  int failing_sends = 0;
  std::unique_ptr<test::ScriptedHttpServer> service;
  std::string register_status_body;
  std::shared_ptr<platform::FakeProcessRunner> runner = std::make_shared<platform::FakeProcessRunner>();
  std::shared_ptr<tmux::TmuxBridge> bridge = tmux::new_tmux_bridge(dir.path(), runner, clock);
  std::shared_ptr<test::ManualTimer> pass_timer = std::make_shared<test::ManualTimer>();
  std::unique_ptr<RelayLoop> loop;

  explicit LoopRig(bool registration_ok = true) {
    // Registration hands out the fake relay's own endpoint, which is how the loop finds it. With
    // registration_ok false, each request gets a 503 and the loop has nowhere to connect.
    service = std::make_unique<test::ScriptedHttpServer>([this, registration_ok](const test::HttpRequest&) {
      if (!registration_ok) return test::http_reply(503, "down");
      return test::http_reply(200, R"({"gateway_id":"g1","endpoint":")" + relay.endpoint() + R"("})");
    });
    RelayTaskDeps d;
    d.tmux = bridge;
    d.transport = transport;
    d.cluster = relay::new_cluster_client(service->base_url());
    d.inbound = inbound;
    d.timer = pass_timer;
    // The callbacks share the account double and read it at each call, so a change made by a test
    // counts from the next pass on.
    d.account = RelayAccount{
        .is_bound = [a = acct] { return a->get(&AccountDouble::bound); },
        .access_token = [a = acct]() -> boost::asio::awaitable<std::optional<std::string>> {
          co_return a->get(&AccountDouble::token);
        },
        .device_uuid = [a = acct] { return a->get(&AccountDouble::device); },
        .user_id = [a = acct] { return a->get(&AccountDouble::user); },
    };
    d.phone = RelayPhone{
        .replay_keyframes = [this]() -> boost::asio::awaitable<std::set<std::string>> {
          record("replay_keyframes");
          co_return replayed;
        },
        .replay_recent_history = [this]() -> boost::asio::awaitable<void> {
          record("replay_recent_history");
          co_return;
        },
        .send_state_frame = [this](std::string payload, uint8_t flags) -> boost::asio::awaitable<Status> {
          // Cuts the payload before its ,"slash key to keep the expected text short; without that
          // key, the whole payload is kept. Recording comes before the injected failure, so failed
          // sends are listed too.
          record("send " + std::to_string(flags) + " " + payload.substr(0, payload.find(",\"slash")));
          std::lock_guard lk(mu);
          if (failing_sends > 0) {
            --failing_sends;
            co_return fail("link down");
          }
          co_return Status{};
        },
        .receive_envelopes = {},
    };
    loop = std::make_unique<RelayLoop>(std::move(d));
  }
  void record(std::string s) {
    std::lock_guard lk(mu);
    phone_calls.push_back(std::move(s));
  }
  // Runs a single pass to its end, without the wait that run() puts before it.
  void pass() { run(loop->pass()); }
  std::size_t registrations() { return service->requests().size(); }
};


TEST(RelayLoop, UnboundContactsNothingAndDropsAStream) {
  LoopRig rig;
  rig.acct->bound = false;
  rig.pass();
  EXPECT_EQ(rig.registrations(), 0u);
  EXPECT_EQ(rig.relay.call_count(), 0u);

  // A live stream has to exist first, so that unbinding has something to drop.
  rig.acct->bound = true;
  rig.pass();
  ASSERT_TRUE(rig.transport->relay_is_connected());
  rig.acct->bound = false;
  // Drops the calls made while connecting, so the empty list below speaks for the unbinding pass
  // alone.
  rig.phone_calls.clear();
  rig.pass();
  EXPECT_EQ(rig.status().state, "disconnected");
  EXPECT_TRUE(rig.logs.contains("[NT_TRACE][net:unbound_disconnect]"));
  EXPECT_TRUE(rig.logs.contains("[NT_TRACE][net:wakelock] released (disconnect)"));
  EXPECT_TRUE(rig.phone_calls.empty());
  EXPECT_TRUE(FakeRelay::eventually([&] { return rig.relay.call(0).cancelled; }));
}

TEST(RelayLoop, ConnectsThenCatchesThePhoneUp) {
  LoopRig rig;
  // S9 counts as already covered by the keyframe replay, so three bindings lead to only two state
  // frames.
  rig.replayed = {"S9"};
  // The first send, for S1, fails. S2 is sent all the same, and the failure ends up as a log line.
  rig.failing_sends = 1;
  rig.bridge->with_bindings([](tmux::BindingMap& m) {
    m.emplace("S1", tmux::new_tmux_binding("nt-0000000a", "S1", "claude", "/p", std::nullopt, 1));
    m.emplace("S2", tmux::new_tmux_binding("nt-0000000b", "S2", "claude", "/q", std::nullopt, 1));
    m.emplace("S9", tmux::new_tmux_binding("nt-0000000c", "S9", "claude", "/r", std::nullopt, 1));
  });
  rig.runner->on({"list-panes"}, platform::ProcessOutcome::exited(0, "%1\n"));
  rig.pass();
  ASSERT_TRUE(rig.transport->relay_is_connected());
  EXPECT_EQ(rig.relay.call(0).metadata.find("authorization")->second, "Bearer tok1");
  EXPECT_EQ(rig.service->requests().at(0).headers.at("authorization"), "Bearer tok1");
  // The order is part of the check: keyframes come first, as their result tells which sessions
  // still need a state frame, then the recent history, then the frames.
  const std::vector<std::string> want = {
      "replay_keyframes", "replay_recent_history",
      R"(send 2 {"controllable":true,"cwd":"/p","secondary":true,"session_id":"S1")",
      R"(send 2 {"controllable":true,"cwd":"/q","secondary":true,"session_id":"S2")"};
  EXPECT_EQ(rig.phone_calls, want);
  EXPECT_TRUE(rig.logs.contains("[NT_TRACE][tmux:relay_route_seed_failed] err=link down"));

  // Connected and bound to the same account: nothing more.
  rig.pass();
  EXPECT_EQ(rig.registrations(), 1u);
  EXPECT_EQ(rig.relay.call_count(), 1u);
}

TEST(RelayLoop, AccountSwitchEndsTheStreamThenReconnects) {
  LoopRig rig;
  rig.pass();
  ASSERT_TRUE(rig.transport->relay_is_connected());
  rig.acct->set("tok2", "D2", "2");
  // This pass only ends the old account's stream. Registering again is left to the pass after it,
  // so the count below stays at 1.
  rig.pass();
  EXPECT_EQ(rig.status().state, "disconnected");
  EXPECT_TRUE(rig.logs.contains("[NT_TRACE][net:account_changed_disconnect]"));
  EXPECT_TRUE(rig.logs.contains("[NT_TRACE][net:wakelock] released (disconnect)"));
  EXPECT_TRUE(FakeRelay::eventually([&] { return rig.relay.call(0).cancelled; }));
  EXPECT_EQ(rig.registrations(), 1u);

  rig.pass();
  ASSERT_TRUE(rig.transport->relay_is_connected());
  EXPECT_EQ(rig.service->requests().at(1).headers.at("authorization"), "Bearer tok2");
  EXPECT_EQ(rig.relay.call(1).metadata.find("device-uuid")->second, "D2");
}

TEST(RelayLoop, RedirectsFollowRegistrationsUpToALimit) {
  LoopRig rig;
  // Eight rejections, since each of the two passes uses up four.
  for (int i = 0; i < 8; ++i)
    rig.relay.script({.reject = RelayCallScript::Reject{
                          9, "", {{"x-nt-redirect-endpoint", "http://elsewhere:1"}, {"x-nt-redirect-gateway-id", "g2"}}}});
  rig.pass();
  // Each redirect leads to a new registration, not straight to the address it names. Three
  // redirects are followed; the fourth is over the limit and causes one last registration, which
  // makes 1 + 3 + 1 = 5 registrations and 4 relay calls.
  EXPECT_EQ(rig.registrations(), 5u);
  EXPECT_EQ(rig.relay.call_count(), 4u);
  EXPECT_TRUE(rig.logs.contains("[NT_TRACE][net:redirect_loop] >3 hops, refreshing /register"));
  int seen = 0;
  for (const auto& t : rig.logs.texts("app_lib::cluster")) seen += t.find("cluster:redirect_seen") != std::string::npos;
  EXPECT_EQ(seen, 3);
  // The next attempt starts again from 0.
  rig.pass();
  // Exactly twice the first pass's 5 and 4, so the hop count is not carried over.
  EXPECT_EQ(rig.registrations(), 10u);
  EXPECT_EQ(rig.relay.call_count(), 8u);
}

TEST(RelayLoop, FailuresWaitForTheNextPass) {
  LoopRig rig(false);
  rig.pass();
  rig.pass();
  int warnings = 0;
  for (const auto& t : rig.logs.texts("app_lib::app_setup")) warnings += t.starts_with("[NT_TRACE][net:no_endpoint] err=gateway/register http 503");
  // One warning per pass: a failed registration is not tried again within the same pass.
  EXPECT_EQ(warnings, 2);
  EXPECT_EQ(rig.relay.call_count(), 0u);

  // Registration would succeed here, but a missing token, and then a missing device id, each stop
  // the pass before any request is made.
  LoopRig silent;
  silent.acct->token.reset();
  silent.pass();
  silent.acct->token = "t";
  silent.acct->device.reset();
  silent.pass();
  EXPECT_EQ(silent.registrations(), 0u);
}

TEST(RelayLoop, EachPassWaitsFiveSecondsFirst) {
  LoopRig rig;
  boost::asio::co_spawn(rig.io, rig.loop->run(), boost::asio::detached);
  // The loop runs on another thread, so the test waits until the timer is armed; firing it sooner
  // would find nothing to fire.
  ASSERT_TRUE(FakeRelay::eventually([&] { return rig.pass_timer->pending() == 1; }));
  EXPECT_EQ(rig.pass_timer->next_delay(), std::chrono::seconds(5));
  EXPECT_EQ(rig.registrations(), 0u);
  rig.pass_timer->fire_earliest();
  // A new pending wait beside the live connection means that the pass is over, so the count below
  // can no longer change under the test.
  ASSERT_TRUE(FakeRelay::eventually([&] { return rig.transport->relay_is_connected() && rig.pass_timer->pending() == 1; }));
  EXPECT_EQ(rig.registrations(), 1u);
}

}  // namespace
}  // namespace nimbet::program
