// Many permission requests waiting at once on the real routes and server: they hold no
// thread, and one approve-all answers every one of them. The queue holds at most 50, so the
// 1,000 are 50 queued leaders with 19 followers each (the same request again).
#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>
#include <memory>
#include <vector>

#include "fakes/http_client.h"
#include "fakes/run_awaitable.h"
#include "hook_request.h"
#include "core/log.h"
#include "permission/approval_commands_ui.h"
#include "pipeline_rig.h"
#include "platform/open_file_limit.h"

using namespace nimbet;
using namespace std::chrono_literals;
using test::eventually;
using test::HookPermission;
using test::hook_answer;
using test::HttpConnection;
using test::PipelineRig;
using test::run_awaitable;

namespace {

std::size_t lines_starting(const log::Capture& cap, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& t : cap.texts()) n += t.starts_with(prefix);
  return n;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

}  // namespace

TEST(ManyWaitingPermissions, AThousandWaitersHoldNoThreadAndOneApproveAllAnswersThemAll) {
  constexpr int kWaiters = 1000;
  // Both ends of every connection live in this process.
  auto limit = platform::raise_open_file_limit();
  ASSERT_TRUE(limit);
  if (*limit < 2 * kWaiters + 200) GTEST_SKIP() << "open file limit " << *limit;

  constexpr int kLeaders = 50;
  log::Capture cap;
  PipelineRig rig;
  rig.run_background();
  const int port = rig.serve(4);
  ASSERT_NE(port, 0);

  auto request = [&](int key) {
    HookPermission p;
    p.session = "S" + std::to_string(key);
    p.id = "tu-" + std::to_string(key);
    p.input = {{"command", "rm -rf build" + std::to_string(key)}};
    return p.request(port);
  };
  std::vector<std::unique_ptr<HttpConnection>> waiters;
  auto send = [&](int key) {
    waiters.push_back(std::make_unique<HttpConnection>(port));
    return waiters.back()->send(request(key));
  };
  for (int k = 0; k < kLeaders; ++k) ASSERT_TRUE(send(k));
  ASSERT_TRUE(eventually([&] { return rig.pending_ids().size() == kLeaders; }, 60s)) << rig.pending_ids().size();
  // Every worker has served some of the 50 by now.
  const std::size_t threads_before = thread_count();
  for (int i = kLeaders; i < kWaiters; ++i) ASSERT_TRUE(send(i % kLeaders));
  ASSERT_TRUE(eventually(
      [&] { return lines_starting(cap, "[DEDUP] permission: follower waiting on key=") == kWaiters - kLeaders; }, 60s));
  EXPECT_EQ(thread_count(), threads_before);

  auto ids = run_awaitable(permission::approval_approve_all(*rig.app, *rig.approvals, *rig.ble, *rig.engine));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kLeaders));
  int allowed = 0;
  for (auto& w : waiters) {
    auto r = w->read_reply(20s);
    if (r && r->status == 200 && r->body == hook_answer("allow")) ++allowed;
  }
  EXPECT_EQ(allowed, kWaiters);
}
