// relay_connect, the stream reader and the heartbeat against a fake relay gateway over
// loopback: the status fields, the log lines, what the relay receives, and the ends.
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include "fakes/byte_listener.h"
#include "fakes/fake_relay.h"
#include "fakes/scoped_env.h"
#include "relay/network_heartbeat.h"
#include "relay_rig.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nimbet::relay {
namespace {

using test::FakeRelay;
using test::RelayCallScript;
using test::RelayRig;

bool starts(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// The whole end of a stream: the state turns just before the keep-awake request goes.
bool stream_end_recorded(const RelayRig& rig) {
  // Checking the state alone would let a test read held() while it is still 1.
  return rig.status().state == "disconnected" && rig.logs.contains("[NT_TRACE][net:wakelock] released (stream ended)");
}

// Encodes a frame as a relay would deliver it, with a source device set so that the receiving side
// can be checked for passing it on.
std::string envelope_frame(std::string env) {
  Frame f;
  f.envelope = std::move(env);
  f.source_device_uuid = "phone-1";
  return encode_frame(f);
}

TEST(RelayConnect, OpensWhenHeadersArriveAndCarriesFramesBothWays) {
  RelayRig rig;
  FakeRelay relay;
  // Holding back the answer headers keeps the attempt in the connecting state for as long as the
  // test needs to look at it.
  relay.script({.withhold_headers = true});
  // The blocking connect() cannot be used here: it would wait for headers that this same thread
  // sends further down.
  auto pending = rig.connect_async(relay.endpoint());

  // The first heartbeat leaves before the answer headers; the stream is not open yet.
  ASSERT_TRUE(FakeRelay::eventually([&] { return relay.call(0).heartbeats == 1; }));
  EXPECT_EQ(rig.status().state, "connecting");
  const auto md = relay.call(0).metadata;
  EXPECT_EQ(md.find("authorization")->second, "Bearer tok");
  EXPECT_EQ(md.find("device-uuid")->second, "D1");

  relay.send_headers(0);
  auto outcome = pending.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(std::holds_alternative<RelayConnected>(*outcome));
  auto st = rig.status();
  EXPECT_EQ(st.state, "connected");
  EXPECT_EQ(st.endpoint, relay.endpoint());
  // The clock moves only when a test advances it, so times can be compared for equality.
  EXPECT_EQ(st.last_connected_at, rig.clock.wall_ms());
  EXPECT_EQ(st.reconnect_attempts, 1u);
  EXPECT_EQ(rig.keep_awake->held(), 1);
  EXPECT_TRUE(rig.logs.contains("[NT_TRACE][net:wakelock] acquired (idle sleep blocked)"));
  EXPECT_TRUE(rig.has_activity("info relay [NT_TRACE][net:connect_start] relay=" + relay.endpoint()));
  EXPECT_TRUE(rig.has_activity("info relay [NT_TRACE][net:connected] relay=" + relay.endpoint()));

  // Frames reach the relay in the order they were queued; ticks add heartbeats.
  for (std::string env : {"a", "b", "c"}) ASSERT_TRUE(rig.run(rig.transport->relay_send(env, 1)));
  // Fires the heartbeat timer by hand. Together with the heartbeat sent on opening this makes the
  // 2 expected below, with no real waiting.
  rig.timer->fire_earliest();
  ASSERT_TRUE(FakeRelay::eventually([&] { return relay.call(0).frames.size() == 3 && relay.call(0).heartbeats == 2; }));
  const auto rec = relay.call(0);
  for (std::size_t i = 0; i < 3; ++i) {
    auto f = decode_frame(rec.frames[i]);
    ASSERT_TRUE(f);
    // Frame i must hold the i-th letter, so a swapped or lost frame shows up here.
    EXPECT_EQ(f->envelope, std::string(1, "abc"[i]));
    EXPECT_EQ(f->push_class, 1);
    EXPECT_FALSE(f->target_device_uuid || f->source_device_uuid);
  }

  // Frames without an envelope never reach the inbound queue.
  relay.push(0, envelope_frame("one"));
  // This frame has a push class but no envelope. If it were queued, the second receive below would
  // return it in place of "two".
  relay.push(0, encode_frame(Frame{.push_class = 2}));
  relay.push(0, envelope_frame("two"));
  for (std::string want : {"one", "two"}) {
    auto got = rig.run(rig.inbound->async_receive(boost::asio::use_awaitable));
    EXPECT_EQ(got.envelope, want);
    EXPECT_EQ(got.source_device_uuid, std::optional<std::string>("phone-1"));
  }

  // The relay ends the stream cleanly.
  rig.clock.advance(std::chrono::seconds(3));
  // Ends call 0 with status code 0, which is OK in gRPC.
  relay.finish(0, 0);
  ASSERT_TRUE(FakeRelay::eventually([&] { return stream_end_recorded(rig); }));
  st = rig.status();
  // Even a clean end leaves a text in last_error; the activity log marks it as a warning with
  // reason=eof, not as an error.
  EXPECT_EQ(st.last_error, "relay stream ended");
  EXPECT_EQ(st.last_disconnected_at, rig.clock.wall_ms());
  EXPECT_EQ(st.endpoint, relay.endpoint());
  // The counter goes up with attempts, so the end of a stream leaves it at 1.
  EXPECT_EQ(st.reconnect_attempts, 1u);
  EXPECT_EQ(rig.keep_awake->held(), 0);
  EXPECT_TRUE(rig.logs.contains("[NT_TRACE][net:wakelock] released (stream ended)"));
  EXPECT_TRUE(rig.has_activity("warn relay [NT_TRACE][net:disconnected] reason=eof"));
  // Once the stream is gone a send fails at once instead of waiting for the next connection.
  auto sent = rig.run(rig.transport->relay_send("late", 0));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "network not connected");
}

TEST(RelayConnect, FailedAttemptsRecordTheirErrors) {
  relay::ConnectOptions limits;
  // A short limit lets the silent listener case end quickly, and its value reappears in the
  // expected text "timed out after 300ms".
  limits.setup_limit = std::chrono::milliseconds(300);
  RelayRig rig(limits);
  FakeRelay relay;
  test::ByteListener silent;
  test::RefusingPort gone;
  const std::string refused = "http://127.0.0.1:" + std::to_string(gone.port());
  const std::string silent_url = "http://127.0.0.1:" + std::to_string(silent.port());
  const std::string connect_failed = "error relay [NT_TRACE][net:connect_failed] relay=";
  const std::string rejected = "error relay [NT_TRACE][net:stream_rejected] relay=";
  // A case without a script must fail before any call reaches the relay. The scripted ones are
  // refused by the relay itself: code 9 is FailedPrecondition and 16 is Unauthenticated. The code
  // 9 case names a redirect endpoint but no gateway id, and half of the pair is not enough to
  // count as a redirect.
  struct Case {
    std::string endpoint, token, device;
    std::optional<RelayCallScript> script;
    std::string error_prefix;
    std::string log_prefix;
  } cases[] = {
      {"nonsense", "tok", "D1", {}, "bad relay url: ", connect_failed + "nonsense err=bad relay url: "},
      {"ftp://h", "tok", "D1", {}, "bad relay url: ", connect_failed + "ftp://h err=bad relay url: "},
      {silent_url, "tok", "D1", {}, "relay connect timed out after 300ms", connect_failed + silent_url},
      {refused, "tok", "D1", {}, "relay connect: ", connect_failed + refused + " err=relay connect: "},
      {relay.endpoint(), "a\nb", "D1", {}, "bad authorization metadata", connect_failed + relay.endpoint()},
      {relay.endpoint(), "tok", "D\x7F", {}, "bad device-uuid metadata", connect_failed + relay.endpoint()},
      {relay.endpoint(), "tok", "D1",
       RelayCallScript{.reject = RelayCallScript::Reject{9, "moved", {{"x-nt-redirect-endpoint", "http://x"}}}},
       "relay returned FailedPrecondition without redirect metadata: moved",
       rejected + relay.endpoint() + " code=FailedPrecondition detail=moved"},
      {relay.endpoint(), "tok", "D1", RelayCallScript{.reject = RelayCallScript::Reject{16, "who are you", {}}},
       "relay stream: who are you", rejected + relay.endpoint() + " code=Unauthenticated detail=who are you"},
  };
  // One rig serves all the cases, so the counter runs on across them. Attempts that fail on a
  // malformed URL or on bad metadata count as well.
  uint64_t attempts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.error_prefix);
    if (c.script) relay.script(*c.script);
    const auto calls_before = relay.call_count();
    // Gives each failure a time of its own, so a disconnect time left over from the previous case
    // would not pass.
    rig.clock.advance(std::chrono::seconds(1));
    auto outcome = rig.connect(c.endpoint, c.token, c.device);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(starts(outcome.error(), c.error_prefix)) << outcome.error();
    const auto st = rig.status();
    EXPECT_EQ(st.state, "disconnected");
    EXPECT_EQ(st.last_error, outcome.error());
    EXPECT_EQ(st.last_disconnected_at, rig.clock.wall_ms());
    // Incremented before the comparison: the first case expects 1 and the eighth expects 8.
    EXPECT_EQ(st.reconnect_attempts, ++attempts);
    const auto lines = rig.activity();
    // The log keeps the lines of earlier cases too, so the whole list is searched. Only a prefix
    // is matched, as the transport's own error text may follow it.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return starts(l, c.log_prefix); }))
        << lines.back();
    if (!c.script) {
      EXPECT_EQ(relay.call_count(), calls_before) << "no call is made";
    }
  }
  // The keep-awake request belongs to an open stream; none of these attempts may have asked for
  // it.
  EXPECT_EQ(rig.keep_awake->acquired(), 0);
  // Whole seconds are written in seconds, while the 300 ms limit above is written in milliseconds.
  EXPECT_EQ(duration_text(std::chrono::seconds(5)), "5s");
}

TEST(RelayConnect, MetadataGrpcRefusesIsRejectedBeforeTheCall) {
  RelayRig rig;
  FakeRelay relay;
  // A tab and a non-ASCII letter (C3 A9) both lie outside the printable range, space to tilde,
  // that gRPC allows in plain metadata values. The error names the field at fault but does not
  // repeat its value.
  for (auto [token, device, error] : {std::tuple{"to\tk", "D1", "bad authorization metadata"},
                                      std::tuple{"tok", "D\xC3\xA9", "bad device-uuid metadata"}}) {
    auto outcome = rig.connect(relay.endpoint(), token, device);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), error);
  }
  EXPECT_EQ(relay.call_count(), 0u);
  // Spaces are within the allowed range. The refused attempts made no call, so this one is call 0.
  ASSERT_TRUE(rig.connect(relay.endpoint(), "a b", "D 1"));
  EXPECT_EQ(relay.call(0).metadata.find("authorization")->second, "Bearer a b");
}

TEST(RelayConnect, RedirectLeavesErrorAndDisconnectTimeAlone) {
  RelayRig rig;
  FakeRelay relay;
  // With both the endpoint and the gateway id present, code 9 turns into a redirect outcome
  // instead of an error.
  relay.script({.reject = RelayCallScript::Reject{
                    9, "elsewhere", {{"x-nt-redirect-endpoint", "http://b:1"}, {"x-nt-redirect-gateway-id", "gw2"}}}});
  auto outcome = rig.connect(relay.endpoint());
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(std::holds_alternative<RelayRedirect>(*outcome));
  EXPECT_EQ(std::get<RelayRedirect>(*outcome), (RelayRedirect{"http://b:1", "gw2"}));
  // A redirect still closes the attempt, so the state goes back to disconnected, but it is not
  // treated as a failure: the error and the disconnect time stay unset.
  const auto st = rig.status();
  EXPECT_EQ(st.state, "disconnected");
  EXPECT_FALSE(st.last_error);
  EXPECT_FALSE(st.last_disconnected_at);
  // The status text, the activity line and the diagnostic line each have their own format. The
  // status writes "->" and a space before the bracket, the diagnostic line an arrow sign and no
  // space.
  EXPECT_EQ(st.last_redirect, relay.endpoint() + " -> http://b:1 (gw2)");
  EXPECT_TRUE(rig.has_activity("info relay [NT_TRACE][net:redirect] from=" + relay.endpoint() +
                               " to=http://b:1 gw=gw2"));
  EXPECT_TRUE(rig.logs.contains("[NT_TRACE][net:redirect] from=" + relay.endpoint() + " \u2192 http://b:1(gw2)"));
}

TEST(RelayConnect, SuccessAfterFailureKeepsTheFailureTime) {
  RelayRig rig;
  FakeRelay relay;
  // The rejection applies to the first call only; the second connect below opens normally. Code 14
  // is Unavailable in gRPC.
  relay.script({.reject = RelayCallScript::Reject{14, "busy", {}}});
  ASSERT_FALSE(rig.connect(relay.endpoint()));
  // Taken before the clock moves on by 5 s, so it stays distinct from the later connect time.
  const auto failed_at = rig.clock.wall_ms();
  rig.clock.advance(std::chrono::seconds(5));
  // A failing keep-awake request must not fail the connection: it is only logged, and the state
  // still becomes connected.
  rig.keep_awake->fail_with("no logind");
  ASSERT_TRUE(rig.connect(relay.endpoint()));
  const auto st = rig.status();
  EXPECT_EQ(st.state, "connected");
  // Success clears the error text but keeps the time of the last disconnect.
  EXPECT_FALSE(st.last_error);
  EXPECT_EQ(st.last_disconnected_at, failed_at);
  EXPECT_EQ(st.last_connected_at, rig.clock.wall_ms());
  EXPECT_EQ(st.reconnect_attempts, 2u);
  EXPECT_TRUE(rig.logs.contains("[NT_TRACE][net:wakelock] acquire failed: no logind"));
}

TEST(RelayStream, ErrorEndsRecordTheStatusText) {
  // Each case breaks an open stream at a different layer: a non-OK status, a message that is not a
  // valid frame, a cut connection and a frozen one. The byte 0E is field 1 with wire type 6, which
  // protobuf does not define.
  struct Case {
    const char* name;
    std::function<void(FakeRelay&, test::TcpForwarder&)> end;
  } cases[] = {
      {"status", [](FakeRelay& r, test::TcpForwarder&) { r.finish(0, 14, "going down"); }},
      {"undecodable message", [](FakeRelay& r, test::TcpForwarder&) { r.push(0, std::string("\x0E", 1)); }},
      {"broken connection", [](FakeRelay&, test::TcpForwarder& f) { f.cut(); }},
      {"keep-alive expiry", [](FakeRelay&, test::TcpForwarder& f) { f.freeze(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t0 = std::chrono::steady_clock::now();
    auto el = [&] { return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(); };
    relay::ConnectOptions o;
    // A frozen connection sends no error of its own, so only an unanswered keep-alive ping reveals
    // it. Short values keep that case quick.
    o.keepalive_time = std::chrono::milliseconds(200);
    o.keepalive_timeout = std::chrono::milliseconds(200);
    RelayRig rig(o);
    FakeRelay relay;
    // The rig connects to the forwarder's port, not the relay's, so that a case can cut or freeze
    // the path while the relay itself stays up.
    test::TcpForwarder forwarder(relay.port());
    ASSERT_TRUE(rig.connect("http://127.0.0.1:" + std::to_string(forwarder.port())));
    c.end(relay, forwarder);
    ASSERT_TRUE(FakeRelay::eventually([&] { return stream_end_recorded(rig); }));
    const auto st = rig.status();
    ASSERT_TRUE(st.last_error);
    // All four ends share this prefix, which sets them apart from the clean end and its "relay
    // stream ended".
    EXPECT_TRUE(starts(*st.last_error, "relay stream: ")) << *st.last_error;
    EXPECT_EQ(rig.keep_awake->held(), 0);
    const auto lines = rig.activity();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return starts(l, "error relay [NT_TRACE][net:disconnected] reason=err err=");
    }));
    EXPECT_TRUE(rig.logs.contains("[NT_TRACE][net:disconnected] reason=err err="));
  }
}

TEST(RelayStream, DisconnectAndNewAttemptsAbortTheReader) {
  RelayRig rig;
  FakeRelay relay;
  ASSERT_TRUE(rig.connect(relay.endpoint()));
  // A second attempt aborts the first reader: the old stream's end records nothing.
  ASSERT_TRUE(rig.connect(relay.endpoint()));
  // Either flag will do, since the relay may see the aborted call as cancelled or as finished.
  ASSERT_TRUE(FakeRelay::eventually([&] { return relay.call(0).cancelled || relay.call(0).done; }));
  // The status belongs to the second stream now. If the first reader still recorded its end, this
  // would read disconnected.
  EXPECT_EQ(rig.status().state, "connected");
  // Each stream asked for its own keep-awake request, and the first has been given back: two
  // acquired, one held.
  EXPECT_EQ(rig.keep_awake->acquired(), 2);
  EXPECT_EQ(rig.keep_awake->held(), 1);

  rig.clock.advance(std::chrono::seconds(7));
  rig.transport->relay_disconnect();
  ASSERT_TRUE(FakeRelay::eventually([&] { return relay.call(1).cancelled; }));
  const auto st = rig.status();
  EXPECT_EQ(st.state, "disconnected");
  // A deliberate disconnect clears the endpoint and leaves no error, whereas a stream that ends by
  // itself keeps the endpoint and records one.
  EXPECT_FALSE(st.endpoint);
  EXPECT_FALSE(st.last_error);
  EXPECT_EQ(st.last_disconnected_at, rig.clock.wall_ms());
  EXPECT_EQ(rig.keep_awake->held(), 0);
  EXPECT_TRUE(rig.logs.contains("[NT_TRACE][net:wakelock] released (disconnect)"));
  // The aborted readers must stay silent, so neither of the two streams may have written a
  // disconnected line.
  EXPECT_FALSE(rig.logs.contains("[NT_TRACE][net:disconnected]"));
  auto sent = rig.run(rig.transport->relay_send("x", 0));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "network not connected");

  // A second release writes nothing more.
  rig.logs.clear();
  // The captured lines were cleared first, so the release written by the disconnect above cannot
  // be taken for a new one.
  rig.transport->release_wake_lock("disconnect");
  EXPECT_FALSE(rig.logs.contains("released"));
}

// A stream that stops taking frames fills both queues, and sends pile up waiting for room;
// when the stream goes, by its own end or by a disconnect, every one of them ends, and the
// next stream takes the next frame.
TEST(RelayStream, SendsWaitingOnAStalledStreamEndWithItAndTheNextStreamCarriesOn) {
  // The teardown gets both sides because one case ends the stream from the relay and the other
  // from the transport.
  struct Case {
    const char* name;
    std::function<void(RelayRig&, FakeRelay&)> teardown;
  } cases[] = {
      {"stream ends", [](RelayRig&, FakeRelay& r) { r.finish(0, 14, "going down"); }},
      {"disconnect", [](RelayRig& rig, FakeRelay&) { rig.transport->relay_disconnect(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRig rig;
    FakeRelay relay;
    relay.script({.stall_reads = true});
    ASSERT_TRUE(rig.connect(relay.endpoint()));

    // Big frames, so the connection's buffers hold few of them and both queues (64 each) fill.
    constexpr std::size_t kSends = 4 * kRelayFrameCapacity;
    // The rig runs two threads, so completions can arrive at the same time and the list needs a
    // lock.
    std::mutex mu;
    std::vector<Status> outcomes;
    // 256 sends of 128 KiB make 32 MiB, far more than the two queues of 64 frames can take.
    const std::string big(128 * 1024, 'x');
    for (std::size_t i = 0; i < kSends; ++i) {
      // The completion handler refers to mu and outcomes on this stack frame, so all the sends
      // must have ended before the loop body is left. The wait for kSends below sees to that.
      boost::asio::co_spawn(rig.io, rig.transport->relay_send(big, 0), [&](std::exception_ptr, Status st) {
        std::lock_guard lk(mu);
        outcomes.push_back(std::move(st));
      });
    }
    auto finished = [&] {
      std::lock_guard lk(mu);
      return outcomes.size();
    };
    // 128 finished sends are as many as both queues hold together. The teardown starts only then,
    // while the later sends are still waiting for room.
    ASSERT_TRUE(FakeRelay::eventually([&] { return finished() >= 2 * kRelayFrameCapacity; }));

    c.teardown(rig, relay);
    ASSERT_TRUE(FakeRelay::eventually([&] { return finished() == kSends; })) << finished() << " of " << kSends;
    EXPECT_TRUE(FakeRelay::eventually([&] { return rig.status().state == "disconnected"; }));
    {
      std::lock_guard lk(mu);
      // How many sends were still waiting depends on timing, so the test asks for at least one
      // with this error, not for a fixed number.
      const auto closed = std::count_if(outcomes.begin(), outcomes.end(), [](const Status& st) {
        return !st && st.error() == "network send: stream closed";
      });
      EXPECT_GT(closed, 0);
    }

    ASSERT_TRUE(rig.connect(relay.endpoint()));
    ASSERT_TRUE(rig.run(rig.transport->relay_send("next", 3)));
    // Exactly one frame on the new call also shows that nothing left in the old queues was carried
    // over.
    ASSERT_TRUE(FakeRelay::eventually([&] { return relay.call(1).frames.size() == 1; }));
    auto f = decode_frame(relay.call(1).frames[0]);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->envelope, "next");
  }
}

TEST(RelayStream, TlsNeedsATrustedRoot) {
  test::TempDir dir;
  auto tls = test::make_self_signed_cert(dir.str());
  ASSERT_FALSE(tls.cert_pem.empty());
  FakeRelay relay(tls);
  // A TLS handshake on a loaded machine can take seconds; neither outcome waits out the limit.
  auto limits = RelayRig::short_limits();
  limits.setup_limit = std::chrono::seconds(60);
  {
    // The certificate is self-signed, so the system's roots cannot vouch for it and the handshake
    // has to fail.
    RelayRig untrusted(limits);  // the system's roots
    auto outcome = untrusted.connect(relay.endpoint());
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(starts(outcome.error(), "relay connect: ")) << outcome.error();
  }
  // A self-signed certificate is its own root, so handing it over as the root list is enough for
  // the same relay to be accepted.
  limits.root_certs_pem = tls.cert_pem;
  RelayRig trusted(limits);
  auto outcome = trusted.connect(relay.endpoint());
  ASSERT_TRUE(outcome) << outcome.error();
}

TEST(RelayStream, TlsTrustsAPrivateAuthorityNamedBySslCertFile) {
  // The second folder stays empty and serves as a certificate folder with nothing in it.
  test::TempDir dir, empty;
  auto ca = test::make_private_ca(dir.str());
  ASSERT_FALSE(ca.ca_pem.empty());
  FakeRelay relay(ca.server);
  auto limits = RelayRig::short_limits();
  limits.setup_limit = std::chrono::seconds(60);
  // The authority reaches the program only through the environment, as for any OpenSSL program.
  test::ScopedEnv file("SSL_CERT_FILE", ca.ca_file);
  // Pointing the folder at an empty one leaves the file as the only source of trust, so a success
  // must come from it.
  test::ScopedEnv dirs("SSL_CERT_DIR", empty.str());
  RelayRig rig(limits);
  auto outcome = rig.connect(relay.endpoint());
  ASSERT_TRUE(outcome) << outcome.error();

  // Nothing trusted anywhere: the attempt says where it looked.
  test::ScopedEnv none("SSL_CERT_FILE", (empty.path() / "none.pem").string());
  // A new rig is made after the variable has changed. The limits still name no root list, so the
  // lookup goes to the environment again, and the error has to name both the file and the folder.
  RelayRig lost(limits);
  auto refused = lost.connect(relay.endpoint());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "relay connect: no trusted certificates in " + (empty.path() / "none.pem").string() +
                                 " or " + empty.str());
}

TEST(RelayHeartbeat, LateTickSendsOneHeartbeatAndKeepsTheGrid) {
  boost::asio::io_context io;
  auto a = std::make_shared<FrameQueue>(io, 4);
  // Room for a single frame, so the first heartbeat already fills the queue and the loop has to
  // wait on the second.
  auto b = std::make_shared<FrameQueue>(io, 1);
  auto timer = std::make_shared<test::ManualTimer>();
  boost::asio::co_spawn(io, relay_heartbeat_loop(a, b, timer, std::chrono::seconds(25)), boost::asio::detached);
  // poll() runs whatever is ready and returns without blocking, so the test steps the loop on its
  // own thread and needs no real time.
  io.poll();
  // The first heartbeat is due at once and fills B; three ticks pass while B stays full.
  for (int i = 0; i < 3; ++i) {
    timer->fire_earliest();
    io.poll();
  }
  EXPECT_EQ(timer->next_delay(), std::chrono::seconds(25));
  std::vector<std::optional<Frame>> got;
  // One try more than the frames expected: the fourth finds the queue empty and adds nothing. Each
  // poll lets the loop use the room just freed.
  for (int i = 0; i < 4; ++i) {
    b->try_receive([&](boost::system::error_code, std::optional<Frame> f) { got.push_back(std::move(f)); });
    io.poll();
  }
  // The first, the one that waited on B, then one late heartbeat for the ticks missed
  // meanwhile (not one per tick).
  ASSERT_EQ(got.size(), 3u);
  for (const auto& f : got) EXPECT_EQ(*f, heartbeat_frame());
  // Closing A ends the loop, which closes B.
  a->close();
  io.poll();
  // Whoever reads from B learns of the end of the loop through this close.
  EXPECT_FALSE(b->is_open());
}

}  // namespace
}  // namespace nimbet::relay
