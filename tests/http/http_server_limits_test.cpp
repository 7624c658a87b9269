// The server under slow, idle and leaked connections: the read limits close them without a
// reply, a handler's own wait is not limited, and a server out of descriptors still serves.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/event_sink.h"
#include "core/json_reader.h"
#include "fakes/http_client.h"
#include "http/http_server.h"

using namespace nimbet;
using namespace nimbet::http;
using nimbet::test::build_request;
using nimbet::test::HttpConnection;
using nimbet::test::http_exchange;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Any valid JSON posted to /state is parsed, dropped and answered with `{}`, so the tests here
// depend on connection handling and not on what a handler does.
std::shared_ptr<RouteTable> echo_routes() {
  auto t = std::make_shared<RouteTable>();
  t->add_post_json<nlohmann::json>(
      "/state", [](std::string_view b) { return json::parse(b); },
      [](nlohmann::json) -> asio::awaitable<Reply> { co_return json_reply("{}"); });
  return t;
}

// Host, port and workers are overwritten, so callers choose just the limits. Port 0 lets the
// system pick a free one; read it from port() once wait_serving has succeeded. Callers declare the
// event sink before the server, so it is destroyed after it.
std::unique_ptr<HttpServer> start_server(std::shared_ptr<RouteTable> routes, ServerOptions o, EventSink& events) {
  o.host = "127.0.0.1";
  o.port = 0;
  o.workers = 2;
  auto s = std::make_unique<HttpServer>(std::move(o), std::move(routes), events);
  s->start();
  return s;
}

const std::string kBody = R"({"source":"claude","event":"Stop"})";
std::string post(bool keep_alive = false) { return build_request({.body = kBody, .keep_alive = keep_alive}); }

}  // namespace

TEST(HttpReadLimits, SlowOrSilentClientsAreClosedAtTheLimitWithoutAReply) {
  constexpr auto kLimit = 1000ms;
  RecordingEventSink events;
  auto server = start_server(echo_routes(), ServerOptions{.idle_limit = kLimit, .request_limit = kLimit}, events);
  ASSERT_TRUE(server->wait_serving(10s));
  const int port = server->port();
  const std::string request = post(true);
  // Index of the first body byte, just past the blank line. Sending head_end + 5 bytes delivers 5
  // of the 34 in kBody.
  const std::size_t head_end = request.find("\r\n\r\n") + 4;

  struct Case {
    const char* name;
    // Writes to the connection once the limit's clock has started; a thread it returns
    // goes on writing while the test waits.
    std::function<std::jthread(HttpConnection&)> start;
  };
  // The cases cover both kinds of waiting, for a request to begin and for one to finish, so each
  // of the two limits is needed to close them all.
  const std::vector<Case> cases = {
      {"half a head, then silence",
       [&](HttpConnection& c) {
         EXPECT_TRUE(c.send(request.substr(0, 20)));
         return std::jthread();
       }},
      {"the head a byte at a time, never silent for long",
       [&](HttpConnection& c) {
         // Fifteen bytes 150 ms apart take 2250 ms, well past the limit, yet no gap comes near it.
         // A limit that restarted with every byte would not close this connection in time. The
         // loop ends early once a send fails or a stop is requested.
         return std::jthread([&c, &request](std::stop_token stop) {
           for (std::size_t i = 0; i < 15 && !stop.stop_requested() && c.send(request.substr(i, 1)); ++i)
             std::this_thread::sleep_for(150ms);
         });
       }},
      {"a whole head, half the body",
       [&](HttpConnection& c) {
         EXPECT_TRUE(c.send(request.substr(0, head_end + 5)));
         return std::jthread();
       }},
      {"nothing sent on a new connection", [](HttpConnection&) { return std::jthread(); }},
      {"silence after a reply on a kept-alive connection",
       [&](HttpConnection& c) {
         // The reply is read in full first, so what is timed afterwards is the idle wait for a
         // second request.
         EXPECT_TRUE(c.send(request));
         auto r = c.read_reply();
         EXPECT_TRUE(r && r->status == 200);
         return std::jthread();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_unique<HttpConnection>(port);
    ASSERT_TRUE(conn->connected());
    // Taken after connecting, so the server's clock may already be slightly ahead; the lower bound
    // below allows 100 ms for that.
    const auto started = Clock::now();
    // Declared after conn, so it is destroyed first: its destructor requests a stop and joins
    // while the connection it writes to still exists.
    std::jthread writer = c.start(*conn);
    EXPECT_TRUE(conn->closed_by_server(10s));
    const auto took = Clock::now() - started;
    EXPECT_GE(took, kLimit - 100ms);
    EXPECT_LT(took, kLimit + 4s);
  }
}

// The pieces go out at about 0, 300 and 600 ms, so the request is complete within the 1000 ms
// limit although it came with pauses.
TEST(HttpReadLimits, ARequestCompletedWithinTheLimitIsServed) {
  RecordingEventSink events;
  auto server = start_server(echo_routes(), ServerOptions{.idle_limit = 1000ms, .request_limit = 1000ms}, events);
  ASSERT_TRUE(server->wait_serving(10s));
  const std::string request = post();
  HttpConnection c(server->port());
  ASSERT_TRUE(c.send(request.substr(0, 20)));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(c.send(request.substr(20, 30)));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(c.send(request.substr(50)));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(HttpReadLimits, AWaitingHandlerOutlivesTheLimit) {
  auto routes = std::make_shared<RouteTable>();
  routes->add_post_json<nlohmann::json>(
      "/permission", [](std::string_view b) { return json::parse(b); },
      [](nlohmann::json) -> asio::awaitable<Reply> {
        // Three times the 500 ms limits set below, so a limit that kept running during the handler
        // would cut the reply off.
        asio::steady_timer decision(co_await asio::this_coro::executor, 1500ms);
        co_await decision.async_wait(asio::use_awaitable);
        co_return json_reply(R"({"decided":true})");
      },
      RouteOptions{.cancel_on_hangup = true});
  RecordingEventSink events;
  auto server = start_server(routes, ServerOptions{.idle_limit = 500ms, .request_limit = 500ms}, events);
  ASSERT_TRUE(server->wait_serving(10s));
  for (bool keep_alive : {false, true}) {
    SCOPED_TRACE(keep_alive ? "kept alive" : "connection close");
    auto r = http_exchange(server->port(), build_request({.path = "/permission", .body = "{}", .keep_alive = keep_alive}),
                           10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"decided":true})");
  }
}

// The server runs in a child process whose descriptors are capped at 64, with more idle,
// half-sent connections waiting than it can hold.
TEST(HttpDescriptorExhaustion, OrdinaryPostsAreServedPastMoreIdleConnectionsThanDescriptors) {
  // Carries the port number from the child, which learns it after binding, to the parent.
  int ports[2];
  ASSERT_EQ(::pipe(ports), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ports[0]);
    // Set in the child alone: the parent needs over 100 descriptors for its own ends of the
    // connections.
    rlimit lim{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(3);
    RecordingEventSink events;
    auto server = start_server(echo_routes(), ServerOptions{}, events);
    if (!server->wait_serving(10s)) ::_exit(4);
    const uint16_t port = server->port();
    if (::write(ports[1], &port, sizeof port) != sizeof port) ::_exit(5);
    // The server's own threads do the work; this one just keeps the process alive until it is
    // killed.
    for (;;) ::pause();
  }
  ::close(ports[1]);
  // Runs on every way out of the test body, including a failed ASSERT, so no child is left behind.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  uint16_t port = 0;
  // If the child exits early its end of the pipe closes and this read returns 0, which fails the
  // test instead of hanging it.
  ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(ports[0]);

  const std::string request = post();
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(port));
    ASSERT_TRUE(idle.back()->connected());
    // 25 bytes are less than a whole head, so the server has to keep waiting for the rest. The
    // vector keeps the client ends open through the loop below.
    ASSERT_TRUE(idle.back()->send(request.substr(0, 25)));
  }
  int served = 0;
  for (int i = 0; i < 100; ++i) {
    auto r = http_exchange(port, request, 10s);
    if (r && r->status == 200) ++served;
  }
  EXPECT_EQ(served, 100);
}
