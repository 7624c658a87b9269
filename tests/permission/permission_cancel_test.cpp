// POST /permission/cancel over loopback.
#include <gtest/gtest.h>

#include "fakes/http_client.h"
#include "permission/http_permission_routes.h"
#include "pipeline_rig.h"

using namespace nimbet;
using test::ActivityEntry;
using test::PipelineRig;

namespace {

// A failed exchange is recorded without stopping the test, since gtest's fatal ASSERT macros need
// a void function. The caller then goes on with a default reply.
test::HttpReply cancel(int port, const std::string& body) {
  auto r = test::http_exchange(port, test::build_request({.path = "/permission/cancel", .body = body}));
  EXPECT_TRUE(r.has_value());
  return r.value_or(test::HttpReply{});
}

// The deny-origin traces of every target, in order.
std::vector<std::string> deny_origins(const log::Capture& cap) {
  std::vector<std::string> out;
  for (const auto& e : cap.entries()) {
    if (e.text.find("[approval:deny_origin]") != std::string::npos) out.push_back(e.text);
  }
  return out;
}

TEST(PermissionCancel, ASessionWithTwoPendingRequests) {
  PipelineRig rig;
  const int port = rig.serve();
  ASSERT_NE(port, 0);
  // o is queued between the two requests of session S, so the expected a, b shows that other
  // sessions are skipped and queue order is kept.
  auto a = rig.enqueue({.id = "a"});
  auto o = rig.enqueue({.id = "o", .session = "S2"});
  auto b = rig.enqueue({.id = "b"});
  // Started after the requests are queued, so the traces counted below belong to the cancel.
  log::Capture cap;

  auto reply = cancel(port, R"({"session_id":"S"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(a->behavior(), "deny");
  EXPECT_EQ(b->behavior(), "deny");
  // No value means no answer yet: the other session's request is left waiting.
  EXPECT_EQ(o->behavior(), std::nullopt);

  auto origins = deny_origins(cap);
  // One line for the session, one for each of the two requests and one from the endpoint: 1 + 2 +
  // 1.
  ASSERT_EQ(origins.size(), 4u);
  EXPECT_EQ(origins[0], R"([NT_TRACE][approval:deny_origin] origin=cancel_by_session session=S ids=["a", "b"])");
  EXPECT_EQ(origins[1], "[NT_TRACE][approval:deny_origin] origin=queue_resolve id=a source=claude session=S tool=Bash");
  EXPECT_EQ(origins[2], "[NT_TRACE][approval:deny_origin] origin=queue_resolve id=b source=claude session=S tool=Bash");
  EXPECT_EQ(origins[3],
            R"([NT_TRACE][approval:deny_origin] origin=permission_cancel_endpoint mode=session session=S ids=["a", "b"])");
  EXPECT_TRUE(cap.contains(R"(Cancelled approval(s) ["a", "b"] (terminal handled))"));
  EXPECT_EQ(rig.activity(), (std::vector<ActivityEntry>{{"info", "approval", R"(Cancelled: ["a", "b"] (terminal decided))"}}));
  // Two requests were cancelled but one update is expected, so it goes with the call and not with
  // each request.
  EXPECT_EQ(rig.approval_updates(), 1u);
}

TEST(PermissionCancel, Bodies) {
  struct Case {
    std::string body;
    int status;
    std::vector<std::string> cancelled;  // in queue order
    std::string endpoint_trace;          // "" for none
  };
  // session_id wins when both keys are given: id o with session S denies a and b and leaves o.
  // null counts as absent, but an empty string is a session of its own and denies e. An unknown id
  // or session is still a 200; a wrong type, a repeated key or an array body is a 400 and cancels
  // nothing.
  const std::vector<Case> cases = {
      {R"({"id":"o","session_id":"S"})", 200, {"a", "b"},
       R"(origin=permission_cancel_endpoint mode=session session=S ids=["a", "b"])"},
      {R"({"id":"o"})", 200, {"o"}, "origin=permission_cancel_endpoint mode=id id=o"},
      {R"({"id":"zz"})", 200, {}, ""},
      {R"({"session_id":"nobody"})", 200, {}, ""},
      {R"({})", 200, {}, ""},
      {R"({"id":null,"session_id":null})", 200, {}, ""},
      {R"({"session_id":""})", 200, {"e"}, R"(origin=permission_cancel_endpoint mode=session session= ids=["e"])"},
      {R"({"session_id":"S","reason":"aborted"})", 200, {"a", "b"},
       R"(origin=permission_cancel_endpoint mode=session session=S ids=["a", "b"])"},
      {R"({"session_id":5})", 400, {}, ""},
      {R"({"session_id":"S","session_id":"S"})", 400, {}, ""},
      {R"(["S"])", 400, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A cancel changes the queue, so each body gets its own rig with the same four requests
    // pending.
    PipelineRig rig;
    const int port = rig.serve();
    ASSERT_NE(port, 0);
    std::map<std::string, std::shared_ptr<test::RecordedAnswer>> answers;
    answers["a"] = rig.enqueue({.id = "a"});
    answers["o"] = rig.enqueue({.id = "o", .session = "S2"});
    answers["b"] = rig.enqueue({.id = "b"});
    answers["e"] = rig.enqueue({.id = "e", .session = ""});
    log::Capture cap;

    auto reply = cancel(port, c.body);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 400) {
      EXPECT_TRUE(reply.body.starts_with("Json deserialize error: ")) << reply.body;
    } else {
      EXPECT_EQ(reply.body, "");
    }
    // All four answers are looked at, so a request denied by mistake is caught as well as one that
    // was missed.
    for (const auto& [id, answer] : answers) {
      const bool denied = std::find(c.cancelled.begin(), c.cancelled.end(), id) != c.cancelled.end();
      EXPECT_EQ(answer->behavior(), denied ? std::optional<std::string>("deny") : std::nullopt) << id;
    }
    // Narrowed to the endpoint's own log target, which leaves out the other traces seen in the
    // test above. The level is part of each string, hence the leading warn below.
    auto endpoint = test::leveled(cap, permission::kHttpPermissionLogTarget);
    if (c.endpoint_trace.empty()) {
      // A call that cancels nothing stays silent: no endpoint log, no update and no activity
      // entry, whether the status is 200 or 400.
      EXPECT_TRUE(endpoint.empty());
      EXPECT_EQ(rig.approval_updates(), 0u);
      EXPECT_TRUE(rig.activity().empty());
    } else {
      // The deny trace is the first of the two entries; the second is counted but not compared
      // here.
      ASSERT_EQ(endpoint.size(), 2u);
      EXPECT_EQ(endpoint[0], "warn [NT_TRACE][approval:deny_origin] " + c.endpoint_trace);
      EXPECT_EQ(rig.approval_updates(), 1u);
      EXPECT_EQ(rig.activity().size(), 1u);
    }
  }
}

}  // namespace
