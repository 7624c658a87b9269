// The four approval commands called by name through the command bridge.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "app/lib.h"
#include "program/command_table.h"
#include "pipeline_rig.h"

using namespace nimbet;
using test::PipelineRig;

namespace {

// The prefix puts success and failure into one string, so a single comparison checks both the kind
// of result and its text.
std::string call(app::CommandBridge& b, std::string_view cmd, std::string_view args) {
  auto r = app::call_command(b, cmd, args);
  return r ? "ok:" + *r : "err:" + r.error();
}

// The order of members matters: the guard exists before the thread starts, as run() would return
// at once on a context without work.
struct BridgeRig {
  PipelineRig rig;
  boost::asio::io_context runtime;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{runtime.get_executor()};
  std::thread thread{[this] { runtime.run(); }};
  app::CommandBridge bridge{*rig.app, program::command_table()};
  BridgeRig() { rig.app->set_runtime(runtime); }
  ~BridgeRig() {
    // stop() makes run() return even if work is left. The join has to follow before the members
    // are destroyed, because destroying a joinable std::thread terminates the program.
    guard.reset();
    runtime.stop();
    thread.join();
  }
};

TEST(ApprovalBridge, CommandsByNameWithTheirArgumentsAndReplies) {
  BridgeRig b;
  b.rig.link_up();
  EXPECT_EQ(call(b.bridge, "approval_snapshot", "{}"), R"(ok:{"total":0,"items":[]})");
  auto a = b.rig.enqueue({.id = "a"});
  auto c = b.rig.enqueue({.id = "c"});
  // substr(3) cuts off "ok:"; an error reply would leave text that is not JSON, and parse would
  // throw.
  auto snapshot = nlohmann::json::parse(call(b.bridge, "approval_snapshot", "{}").substr(3));
  EXPECT_EQ(snapshot["total"], 2);
  // The entry queued first comes first.
  EXPECT_EQ(snapshot["items"][0]["id"], "a");

  EXPECT_EQ(call(b.bridge, "approval_resolve", R"({"id":"a","decision":"answer:1"})"), "ok:true");
  EXPECT_EQ(a->behavior(), "answer:1");
  // A second decision on the same id is a normal reply of false, not an error, while a missing
  // argument below is an error.
  EXPECT_EQ(call(b.bridge, "approval_resolve", R"({"id":"a","decision":"allow"})"), "ok:false");
  EXPECT_EQ(call(b.bridge, "approval_resolve", R"({"id":"a"})"),
            "err:invalid args `decision` for command `approval_resolve`: command approval_resolve missing required "
            "key decision");
  // The reply lists the ids this call settled: only "c", since "a" was already resolved. That
  // leaves nothing for the next call to deny.
  EXPECT_EQ(call(b.bridge, "approval_approve_all", "{}"), R"(ok:["c"])");
  EXPECT_EQ(c->behavior(), "allow");
  EXPECT_EQ(call(b.bridge, "approval_deny_all", "{}"), "ok:[]");
}

TEST(ApprovalBridge, AMissingSharedObjectRefusesTheCall) {
  test::TempDir dir;
  ManualClock clock;
  RecordingEventSink events;
  // This handle is built by hand with no shared objects, unlike the one in the rig.
  app::AppHandle app(events, clock, dir.path(), dir.path());
  boost::asio::io_context runtime;
  auto guard = boost::asio::make_work_guard(runtime);
  std::thread thread([&] { runtime.run(); });
  app.set_runtime(runtime);
  app::CommandBridge bridge(app, program::command_table());
  EXPECT_EQ(call(bridge, "approval_snapshot", "{}"),
            "err:" + app::state_not_managed("queue", "approval_snapshot"));
  // With the queue in place, deny_all gets past that lookup and fails on the next object it needs,
  // "ble".
  app.manage(std::make_shared<permission::SharedApprovalQueue>(clock));
  EXPECT_EQ(call(bridge, "approval_deny_all", "{}"), "err:" + app::state_not_managed("ble", "approval_deny_all"));
  // The checks above use EXPECT, which does not return on failure, so a failed one still leads to
  // this join.
  guard.reset();
  runtime.stop();
  thread.join();
}

}  // namespace
