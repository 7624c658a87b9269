// Gateway registration against a scripted account service over loopback.
#include <gtest/gtest.h>

#include "app/activity_log.h"
#include "app/app_handle.h"
#include "core/event_sink.h"
#include "fakes/byte_listener.h"
#include "fakes/fake_relay.h"
#include "fakes/run_awaitable.h"
#include "fakes/scripted_http_server.h"
#include "relay/cluster.h"
#include "relay_rig.h"

namespace nimbet::relay {
namespace {

using test::ScriptedHttpServer;

// Adds an app handle to the relay rig. The handle sits in a process-wide slot, so the constructor
// empties the slot before filling it, and the destructor empties it again while app is still
// alive, since members are destroyed only after the destructor body.
struct ClusterRig : test::RelayRig {
  ManualClock app_clock;
  RecordingEventSink events;
  app::AppHandle app{events, app_clock, "/tmp/nimbet-data", "/tmp/nimbet-home"};
  ClusterRig() {
    app::reset_app_handle_slot_for_tests();
    app::fill_app_handle_slot(&app);
  }
  ~ClusterRig() { app::reset_app_handle_slot_for_tests(); }
  // Builds a new client for each call and blocks until the coroutine ends, so the local cluster
  // outlives the request that borrows it.
  Result<RegisterResp> register_at(const std::string& base, net::ClientOptions o = {}) {
    auto cluster = new_cluster_client(base, o);
    return run(register_gateway(*cluster, "t0k"));
  }
};

TEST(GatewayRegistration, AnswersAndTheirResults) {
  // The extra key x has to be ignored by the decoder for the first case to succeed.
  const std::string ok = R"({"gateway_id":"g1","endpoint":"http://127.0.0.1:9","x":[1]})";
  // The statuses sit on the edges of the ranges: 299 still counts as success, 300 is already an
  // error. The body may be an object or an array in field order, and trailing white space is
  // accepted where a trailing x is not. In the 599 case the byte C3 starts a two-byte sequence
  // that the bracket cannot finish, so it becomes U+FFFD (EF BF BD) and the bracket stays.
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
  } cases[] = {
      {200, ok + " \t\r\n", ""},
      {299, R"(["g1","http://127.0.0.1:9"])", ""},
      {200, ok + "x", "gateway/register decode: "},
      {200, R"({"gateway_id":"g1"})", "gateway/register decode: "},
      {404, "nope", "gateway/register http 404 Not Found: nope"},
      {300, "m", "gateway/register http 300 Multiple Choices: m"},
      {599, "bad \xC3(", "gateway/register http 599 <unknown status code>: bad \xEF\xBF\xBD("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ClusterRig rig;
    ScriptedHttpServer server([&](const test::HttpRequest&) { return test::http_reply(c.status, c.body); });
    auto r = rig.register_at(server.base_url());
    // at(0) throws when no request arrived, so a call that never reached the server fails here.
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/gateway/register");
    EXPECT_EQ(req.headers.at("authorization"), "Bearer t0k");
    EXPECT_EQ(req.body, "");
    EXPECT_TRUE(rig.has_activity("info relay [NT_TRACE][cluster:register_start] url=" + server.base_url() +
                                 "/gateway/register"));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, (RegisterResp{"g1", "http://127.0.0.1:9"}));
      EXPECT_TRUE(rig.has_activity("info relay [NT_TRACE][cluster:register] gw=g1 endpoint=http://127.0.0.1:9"));
      EXPECT_TRUE(rig.logs.contains("[NT_TRACE][cluster:register] gw=g1 endpoint=http://127.0.0.1:9"));
    } else {
      ASSERT_FALSE(r);
      // Only the prefix is compared, because the decode cases list no parser text after it.
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      EXPECT_TRUE(rig.has_activity("error relay [NT_TRACE][cluster:register_failed] " + r.error()));
    }
  }
}

TEST(GatewayRegistration, ToastFirstThenError) {
  ClusterRig rig;
  ScriptedHttpServer server([](const test::HttpRequest&) { return test::http_reply(401, R"({"toast":"T","x":1})"); });
  auto r = rig.register_at(server.base_url());
  ASSERT_FALSE(r);
  // The toast is sent as an event in addition to the error, which still carries the whole body.
  EXPECT_EQ(r.error(), R"(gateway/register http 401 Unauthorized: {"toast":"T","x":1})");
  const auto toasts = rig.events.named("server:toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].payload, R"({"msg":"T","tone":"error"})");
}

TEST(GatewayRegistration, BaseJoinedUnchanged) {
  ClusterRig rig;
  ScriptedHttpServer server([](const test::HttpRequest&) { return test::http_reply(404, ""); });
  (void)rig.register_at(server.base_url() + "/");
  // The base is not normalised: its final slash and the leading slash of the route both stay in
  // the path.
  EXPECT_EQ(server.requests().at(0).path, "//gateway/register");
}

TEST(GatewayRegistration, NoAnswerIsADialError) {
  ClusterRig rig;
  test::RefusingPort gone;
  const std::string refused = "http://127.0.0.1:" + std::to_string(gone.port());
  auto r = rig.register_at(refused);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("gateway/register dial: ")) << r.error();

  // Nothing answers on this port, so the shortened limits of 200 ms and 300 ms end the attempt,
  // and it carries the same dial prefix as a refused connection.
  test::ByteListener silent;
  r = rig.register_at("http://127.0.0.1:" + std::to_string(silent.port()),
                      {std::chrono::milliseconds(200), std::chrono::milliseconds(300)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("gateway/register dial: ")) << r.error();
  EXPECT_TRUE(rig.has_activity("error relay [NT_TRACE][cluster:register_failed] " + r.error()));
}

TEST(GatewayRegistration, RedirectSeenOnlyLogs) {
  ClusterRig rig;
  // No server stands behind this address. The client is built without options, so the checks at
  // the end see the default limits.
  auto cluster = new_cluster_client("http://unused");
  redirect_seen(*cluster, "gw9", "http://b:2");
  EXPECT_TRUE(rig.has_activity("info relay [NT_TRACE][cluster:redirect_seen] gw=gw9 endpoint=http://b:2"));
  EXPECT_TRUE(rig.logs.contains("[NT_TRACE][cluster:redirect_seen] gw=gw9 endpoint=http://b:2"));
  EXPECT_EQ(cluster->client->options().connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(cluster->client->options().request_timeout, std::chrono::seconds(15));
}

}  // namespace
}  // namespace nimbet::relay
