/*
 * Checks how requests with one key share a single decision. The first to join holds an
 * InFlightGuard as leader, and later ones become followers whose coroutines wait for the behavior
 * the leader last published. Releasing the guard ends the leader's turn, while its key leaves the
 * map in a separate task, so tests poll for that removal instead of expecting it at once. Three
 * threads run the coroutines on `io` while the test thread blocks on futures, and the 600 s
 * follower wait uses a manual timer. The tests end a wait by publish and release, cancellation,
 * timeout or loss of the state.
 */
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log.h"
#include "fakes/manual_timer.h"
#include "permission/permission_dedup.h"
#include "permission_rig.h"

using namespace nimbet;
using namespace nimbet::permission;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

using Line = std::pair<spdlog::level::level_enum, std::string>;
constexpr auto kInfo = spdlog::level::info;
constexpr auto kWarn = spdlog::level::warn;

// Bounds every wait for work the runtime does at once; reaching it is a failure.
constexpr auto kPatience = 10s;

class DedupTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, after the work guard and the rig that hold its executor.
  asio::io_context io;
  // Keeps io.run() from returning while nothing is queued; without it the threads could end before
  // the first co_spawn.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  // The application runtime is the multi-threaded `io`.
  test::PermissionRig rig{io.get_executor()};
  test::ManualTimer& timer = rig.timer;
  log::Capture capture;
  // A deque, because emplace_back leaves references to existing elements valid; req() hands out
  // such references while later requests are still being added.
  std::deque<PermissionRequest> requests;  // outlive the waits that read them

  void SetUp() override {
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
  }
  // The threads must be joined before the members go, as destroying a joinable std::thread
  // terminates the process. stop() makes run() return even if waits are still pending.
  void TearDown() override {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  // The tool comes last here so that it can default to Bash, while test::request takes it before
  // the id; keep the two orders apart when changing either call.
  const PermissionRequest& req(std::string session, std::string id, std::string tool = "Bash") {
    return requests.emplace_back(test::request("claude", std::move(session), std::move(tool), std::move(id)));
  }

  // Joins on the multi-threaded runtime.
  InflightRole join(const PermissionRequest& r, permission::PermissionState* state = nullptr) {
    // Runs on `io` even when `state` belongs to another rig, and blocks the test thread until the
    // role is known. Joins made one after another therefore take effect in that order, which
    // decides who leads.
    return asio::co_spawn(io, join_inflight(state ? *state : rig.state, inflight_key(r)), asio::use_future).get();
  }
  InFlightGuard lead(const PermissionRequest& r, permission::PermissionState* state = nullptr) {
    auto role = join(r, state);
    EXPECT_TRUE(std::holds_alternative<InFlightGuard>(role));
    // ASSERT macros need a void function, so a wrong role is recorded by EXPECT and an empty guard
    // returned, which lets the test run on to its end.
    return std::holds_alternative<InFlightGuard>(role) ? std::move(std::get<InFlightGuard>(role)) : InFlightGuard();
  }
  std::future<std::string> follow(const PermissionRequest& r, permission::PermissionState* state = nullptr) {
    auto role = join(r, state);
    EXPECT_TRUE(std::holds_alternative<InFlightFollower>(role));
    if (!std::holds_alternative<InFlightFollower>(role)) {
      std::promise<std::string> p;
      p.set_value("not a follower");
      // A future that is already ready makes the caller's comparison fail with a telling text
      // instead of blocking.
      return p.get_future();
    }
    return asio::co_spawn(io, wait_for_leader(state ? *state : rig.state, std::move(std::get<InFlightFollower>(role)), r),
                          asio::use_future);
  }
  // Call it once per future, since get() empties it. A wait that ended with an exception rethrows
  // here.
  static std::string result(std::future<std::string>& f) {
    if (f.wait_for(kPatience) != std::future_status::ready) return "still waiting";
    return f.get();
  }
  // Until `n` followers have started their wait (each sets its 600 s timer first).
  static bool waiting(const test::ManualTimer& t, std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (t.pending() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
  bool contains(const std::string& key, permission::PermissionState* state = nullptr) {
    return inflight_contains(*(state ? *state : rig.state).permission_in_flight, key);
  }
  std::size_t in_flight() { return inflight_count(*rig.state.permission_in_flight); }
  // The key outlives the guard until the removal task has run on the runtime, hence the polling.
  bool removed(const std::string& key) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (contains(key)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
  std::vector<Line> lines() const {
    std::vector<Line> out;
    for (const auto& e : capture.entries())
      if (e.target == kDedupLogTarget) out.emplace_back(e.level, e.text);
    return out;
  }
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& [level, t] : lines()) n += t == text;
    return n;
  }
};

TEST(InflightKey, UnambiguousAndNoneWithoutAnId) {
  using test::request;
  EXPECT_EQ(inflight_key(request("claude", "S", "Bash", "t1")), R"(["S","t1"])");
  // Joined with a plain "|", both pairs would read a|b|c; as JSON arrays they stay ["a|b","c"] and
  // ["a","b|c"].
  EXPECT_NE(inflight_key(request("claude", "a|b", "Bash", "c")), inflight_key(request("claude", "a", "Bash", "b|c")));
  EXPECT_EQ(inflight_key(request("claude", "a|b", "Bash", "c")), R"(["a|b","c"])");
  EXPECT_EQ(inflight_key(request("claude", "q\"", "Bash", "c")), R"(["q\"","c"])");
  // Source, tool and input play no part.
  EXPECT_EQ(inflight_key(request("claude", "S", "Bash", "t1", nlohmann::json{{"command", "ls"}})),
            inflight_key(request("codex", "S", "Edit", "t1")));
  EXPECT_EQ(inflight_key(request("claude", "S", "Bash", "")), std::nullopt);
}

TEST_F(DedupTest, FollowersGetTheLeadersBehavior) {
  const struct {
    const char* name;
    std::vector<std::string> published;
    std::size_t followers;
    std::string want;
  } cases[] = {
      {"one follower, decided allow", {"allow"}, 1, "allow"},
      {"three followers, decided passthrough", {"passthrough"}, 3, "passthrough"},
      {"auto-approved", {"allow"}, 2, "allow"},
      {"the last publish wins", {"allow", "deny", "answer:2"}, 1, "answer:2"},
      {"nothing published", {}, 2, "deny"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    const auto& leader_req = req("S", "t" + std::to_string(++n));
    const auto key = *inflight_key(leader_req);
    // Held by pointer so that reset() releases the leadership at a chosen point, after the
    // publishes and before the answers are read.
    auto guard = std::make_unique<InFlightGuard>(lead(leader_req));
    EXPECT_EQ(guard->key(), key);
    EXPECT_EQ(guard->final_behavior(), "deny");

    std::vector<std::future<std::string>> followers;
    // The tool differs from the leader's on purpose: the key is built from session and id, so
    // these still follow.
    for (std::size_t i = 0; i < c.followers; ++i) followers.push_back(follow(req("S", leader_req.tool_use_id, "Other")));
    EXPECT_EQ(count("[DEDUP] permission: follower waiting on key=" + key), c.followers);
    for (auto& f : followers) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);

    // Followers get the value standing at the release. For allow, deny, answer:2 that is answer:2;
    // with nothing published it is the deny the guard starts with.
    for (const auto& b : c.published) publish_decision(*guard, b);
    guard.reset();
    for (auto& f : followers) EXPECT_EQ(result(f), c.want);
    EXPECT_TRUE(removed(key));
    EXPECT_EQ(count("[DEDUP] permission: follower got behavior=" + c.want), c.followers);
    for (const auto& [level, text] : lines()) EXPECT_EQ(level, kInfo) << text;
  }
  // The cases add up to 1 + 3 + 2 + 1 + 2 = 9 followers.
  EXPECT_EQ(timer.pending(), 9u);  // one 600 s wait per follower, left to expire harmlessly
  while (timer.fire_next()) {
  }
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(DedupTest, ARequestBeforeTheRemovalFollowsAndOneAfterLeads) {
  // The removal task runs on an application runtime the test turns by hand.
  asio::io_context held;
  test::PermissionRig app{held.get_executor()};
  permission::PermissionState* state = &app.state;
  const std::string key = R"(["S","t1"])";
  auto guard = lead(req("S", "t1"), state);
  publish_decision(guard, "allow");
  guard = InFlightGuard();  // released: the answer is out, the removal waits to run

  // Answered, not yet removed: still a follower, and it gets the behavior.
  EXPECT_TRUE(contains(key, state));
  auto late = join(req("S", "t1"), state);
  ASSERT_TRUE(std::holds_alternative<InFlightFollower>(late));
  auto got = asio::co_spawn(io, wait_for_leader(*state, std::move(std::get<InFlightFollower>(late)), requests.back()),
                            asio::use_future);
  EXPECT_EQ(got.wait_for(0s), std::future_status::timeout);
  // Runs the queued removal on the test thread and returns when no work is left; the late follower
  // is still unanswered before this point.
  held.run();
  EXPECT_EQ(result(got), "allow");

  // After the removal the next request leads.
  EXPECT_FALSE(contains(key, state));
  auto next = lead(req("S", "t1"), state);
  EXPECT_TRUE(contains(key, state));
}

TEST_F(DedupTest, CancelledLeaderReleasesAtOnceAndFollowersGetDeny) {
  const auto& r = req("S", "t1");
  // A cancellation_signal is not thread-safe, so the emit and the coroutine it cancels must share
  // one strand on this multi-threaded context.
  auto strand = asio::make_strand(io);
  asio::cancellation_signal cancel;
  std::promise<void> joined;
  std::promise<bool> ended_by_abort;
  // The coroutine reads its captures through this lambda object, so the lambda must stay alive
  // until the coroutine has ended; a temporary would dangle.
  auto leader = [&]() -> asio::awaitable<void> {
    auto role = co_await join_inflight(rig.state, inflight_key(r));
    publish_decision(std::get<InFlightGuard>(role), "allow");  // published, then overwritten below
    publish_decision(std::get<InFlightGuard>(role), "deny");
    joined.set_value();
    // Far longer than the test, so the wait can end through cancellation but not by expiring.
    asio::steady_timer never(co_await asio::this_coro::executor, 24h);
    co_await never.async_wait(asio::use_awaitable);  // the client hangs up here
  };
  asio::co_spawn(strand, leader(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   bool aborted = false;
                   try {
                     if (e) std::rethrow_exception(e);
                   } catch (const boost::system::system_error& se) {
                     aborted = se.code() == asio::error::operation_aborted;
                   }
                   ended_by_abort.set_value(aborted);
                 }));
  ASSERT_EQ(joined.get_future().wait_for(kPatience), std::future_status::ready);
  auto f1 = follow(r);
  auto f2 = follow(r);

  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto ended = ended_by_abort.get_future();
  ASSERT_EQ(ended.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(ended.get());
  EXPECT_EQ(result(f1), "deny");
  EXPECT_EQ(result(f2), "deny");
  EXPECT_TRUE(removed(*inflight_key(r)));
}

TEST_F(DedupTest, CancelledFollowerEndsQuietly) {
  const auto& r = req("S", "t1");
  auto guard = lead(r);
  auto role = join(r);
  ASSERT_TRUE(std::holds_alternative<InFlightFollower>(role));
  auto strand = asio::make_strand(io);
  asio::cancellation_signal cancel;
  std::promise<std::string> ended;
  asio::co_spawn(strand, wait_for_leader(rig.state, std::move(std::get<InFlightFollower>(role)), r),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::string behavior) {
                   try {
                     if (e) std::rethrow_exception(e);
                     ended.set_value("answered " + behavior);
                   } catch (const boost::system::system_error& se) {
                     ended.set_value(se.code() == asio::error::operation_aborted ? "aborted" : se.what());
                   }
                 }));
  // The timer shows that the follower is inside its wait; cancelling earlier could hit it before
  // it had begun.
  ASSERT_TRUE(waiting(timer, 1));
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(f.get(), "aborted");
  // One line in total: a cancelled follower logs neither a behavior nor a timeout, and so does not
  // count as denied.
  EXPECT_EQ(lines(), (std::vector<Line>{{kInfo, R"([DEDUP] permission: follower waiting on key=["S","t1"])"}}));
  // The leader still ends normally.
  publish_decision(guard, "allow");
  guard = InFlightGuard();
  EXPECT_TRUE(removed(R"(["S","t1"])"));
  EXPECT_TRUE(timer.fire_next());  // the gone follower's timer finds nothing
}

TEST_F(DedupTest, FollowerTimesOutAfter600s) {
  const auto& r = req("S", "t1", "Edit");
  auto guard = lead(r);
  auto f = follow(r);
  // The 600 s timer has to exist before its delay can be read or fired.
  ASSERT_TRUE(waiting(timer, 1));
  ASSERT_EQ(timer.next_delay(), std::chrono::nanoseconds(600s));
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(timer.fire_next());
  EXPECT_EQ(result(f), "deny");
  // The order matters too: the timeout warning and the deny trace come before the line for the
  // behavior. The trace takes source, session, tool and id from the follower's own request.
  EXPECT_EQ(lines(),
            (std::vector<Line>{
                {kInfo, R"([DEDUP] permission: follower waiting on key=["S","t1"])"},
                {kWarn, "[DEDUP] permission: follower timed out after 600s, defaulting to deny"},
                {kWarn, R"([NT_TRACE][approval:deny_origin] origin=dedup_follower_timeout source=claude session=S )"
                        R"(tool=Edit id=t1 key=["S","t1"] timeout_secs=600)"},
                {kInfo, "[DEDUP] permission: follower got behavior=deny"},
            }));
  // The leader goes on and ends normally; nobody is left to hear it.
  publish_decision(guard, "allow");
  guard = InFlightGuard();
  EXPECT_TRUE(removed(R"(["S","t1"])"));
}

TEST_F(DedupTest, ChannelClosedWithoutBehavior) {
  const auto& r = req("S", "t1");
  // Shut-down: the application runtime goes away while the leader waits on it. Its guard is
  // released as the runtime drops the task, and the removal task it starts is dropped too;
  // with the server's state the map drops the leader's record.
  auto held = std::make_unique<asio::io_context>();
  auto app = std::make_unique<test::PermissionRig>(held->get_executor());
  std::promise<void> joined;
  auto leader = [&]() -> asio::awaitable<void> {
    auto role = co_await join_inflight(app->state, inflight_key(r));
    joined.set_value();
    asio::steady_timer never(co_await asio::this_coro::executor, 24h);
    co_await never.async_wait(asio::use_awaitable);
  };
  asio::co_spawn(*held, leader(), asio::detached);
  // poll() runs what is ready on the test thread and returns, leaving the leader parked on its 24
  // h timer. That is why `joined` can be checked with a zero wait.
  held->poll();
  ASSERT_EQ(joined.get_future().wait_for(0s), std::future_status::ready);
  auto f = follow(r, &app->state);
  ASSERT_TRUE(waiting(app->timer, 1));
  held.reset();
  // Losing the runtime alone does not answer the follower: the removal never ran, so the record is
  // still in the map.
  EXPECT_TRUE(contains(*inflight_key(r), &app->state));
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  // Destroying the state drops the record and closes the channel, which the follower turns into
  // deny. Its trace names another origin than a timeout and has no timeout_secs.
  app.reset();
  EXPECT_EQ(result(f), "deny");
  EXPECT_EQ(lines(),
            (std::vector<Line>{
                {kInfo, R"([DEDUP] permission: follower waiting on key=["S","t1"])"},
                {kWarn, "[DEDUP] permission: follower channel closed without value, defaulting to deny"},
                {kWarn, R"([NT_TRACE][approval:deny_origin] origin=dedup_follower_closed source=claude session=S )"
                        R"(tool=Bash id=t1 key=["S","t1"])"},
                {kInfo, "[DEDUP] permission: follower got behavior=deny"},
            }));
}

TEST_F(DedupTest, KeysKeepUnrelatedRequestsApart) {
  // A "|" inside the ids no longer makes two calls one.
  auto a = lead(req("a|b", "c"));
  auto b = lead(req("a", "b|c"));
  EXPECT_EQ(in_flight(), 2u);

  // Without a tool_use_id every request leads alone, registers nothing, publishes to nobody.
  auto e1 = lead(req("S", ""));
  auto e2 = lead(req("S", ""));
  EXPECT_EQ(e1.key(), std::nullopt);
  EXPECT_EQ(e2.key(), std::nullopt);
  EXPECT_EQ(in_flight(), 2u);
  // A guard without a key still records the behavior for its own holder.
  publish_decision(e1, "allow");
  EXPECT_EQ(e1.final_behavior(), "allow");
  e1 = InFlightGuard();
  e2 = InFlightGuard();
  EXPECT_EQ(in_flight(), 2u);
  EXPECT_TRUE(lines().empty());
}

}  // namespace
