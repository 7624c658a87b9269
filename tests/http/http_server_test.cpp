/*
 * Runs a real HttpServer on loopback and checks it from the client's side: routing, body refusals,
 * connection reuse, the Host check, use of threads, hangups and binding to a taken port. Most
 * tests wrap it in Server, which starts it in its constructor; serving() must succeed before
 * port() is used. app_like_routes gives it handlers that count into a shared Calls, so a test can
 * tell whether a refused request still reached a handler. Single requests go through
 * http_exchange, while an HttpConnection is held open where reuse, closing or hanging up matters.
 * PortHolder occupies the port in the bind tests.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/event_sink.h"
#include "core/log.h"
#include "fakes/http_client.h"
#include "http/http_server.h"
#include "state/hook_event.h"

using namespace nimbet;
using namespace nimbet::http;
using nimbet::test::build_request;
using nimbet::test::HttpConnection;
using nimbet::test::http_exchange;
using nimbet::test::RequestSpec;
namespace asio = boost::asio;

namespace {

// A listening socket on a free loopback port, standing in for another program on it.
class PortHolder {
 public:
  // Binds with port 0, so the system picks a free one, and reads the choice back with getsockname.
  // It has to listen as well: on Linux a listening socket makes another bind to the same port fail
  // even with SO_REUSEADDR.
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~PortHolder() { release(); }
  // May be called more than once, as the retry test does from its sleep hook and the destructor
  // does again. Resetting fd_ prevents a second close, which could hit a descriptor opened since
  // under the same number. port_ is kept, so port() still answers afterwards.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Written by handlers on the worker threads and read by the test thread, hence the atomics; bodies
// needs mu. The handlers share ownership, so the counters live as long as any route that uses
// them.
struct Calls {
  std::atomic<int> state{0}, status{0}, other{0};
  std::mutex mu;
  std::vector<std::string> bodies;
};

// The application's route order, with handlers that count their calls.
std::shared_ptr<RouteTable> app_like_routes(std::shared_ptr<Calls> calls) {
  auto t = std::make_shared<RouteTable>();
  // The parser runs before the handler, so a body it refuses leaves the counters alone.
  t->add_post_json<state::RawHookEvent>(
      "/state", [](std::string_view b) { return state::parse_state_body(b); },
      [calls](state::RawHookEvent e) -> asio::awaitable<Reply> {
        calls->state++;
        // Held until the coroutine returns. There is no co_await in between, so the lock is
        // released on the thread that took it.
        std::lock_guard lk(calls->mu);
        calls->bodies.push_back(e.source + "|" + e.event);
        co_return empty_reply();
      });
  auto any_json = [](std::string_view b) -> Result<nlohmann::json> { return json::parse(b); };
  // These four share one counter, so a test can tell that one of them ran but not which.
  for (const char* p : {"/permission", "/permission/cancel", "/tmux/register", "/tmux/lookup"}) {
    t->add_post_json<nlohmann::json>(p, any_json, [calls](nlohmann::json) -> asio::awaitable<Reply> {
      calls->other++;
      co_return json_reply("{}");
    });
  }
  t->add_get("/status", [calls]() -> asio::awaitable<Reply> {
    calls->status++;
    co_return json_reply(R"({"ok":true})");
  });
  return t;
}

class Server {
 public:
  // Forces the loopback host and fills in port and workers where the test left them open. An
  // explicit port is kept, which the bind tests rely on, and so is a worker count, which the
  // thread tests rely on. The server is already starting when this returns, so a log capture must
  // be set up earlier.
  explicit Server(std::shared_ptr<RouteTable> routes, ServerOptions o = {}) {
    o.host = "127.0.0.1";
    // Never the real program's port: end-to-end tests may be running it.
    if (o.port == ServerOptions{}.port) o.port = 0;
    if (o.workers == 0) o.workers = 2;
    server_ = std::make_unique<HttpServer>(std::move(o), std::move(routes), events);
    server_->start();
  }
  // Waits up to ten seconds. It also returns false once the server has given up binding.
  bool serving() { return server_->wait_serving(std::chrono::seconds(10)); }
  int port() const { return server_->port(); }
  HttpServer& get() { return *server_; }
  // Declared before server_, so it is built before the server that gets a reference to it and
  // destroyed after it.
  RecordingEventSink events;

 private:
  std::unique_ptr<HttpServer> server_;
};

// The arguments are pasted in without escaping, so they must not contain quotes or backslashes.
std::string state_body(std::string_view source = "claude", std::string_view event = "Stop") {
  return std::string(R"({"source":")") + std::string(source) + R"(","event":")" + std::string(event) + R"("})";
}

// A /state body of exactly n bytes (the padding sits in an ignored key).
std::string state_body_of_size(std::size_t n) {
  // Head and tail take 41 + 2 bytes, so n must be at least 43; below that the unsigned subtraction
  // wraps to a huge count. For 2097152 the padding is 2097109 characters.
  const std::string head = R"({"source":"claude","event":"Stop","pad":")";
  const std::string tail = R"("})";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

}  // namespace

TEST(HttpRoutes, PathsMatchExactlyAndAnswerOnlyTheirMethod) {
  auto calls = std::make_shared<Calls>();
  Server s(app_like_routes(calls));
  ASSERT_TRUE(s.serving());
  struct Case {
    std::string method, path;
    int status;
    int state_calls, status_calls, other_calls;
  };
  // The query string plays no part in matching, while a trailing slash, other letter case or a
  // mere prefix of a path gives 404. A known path with the wrong method gives 405, and no handler
  // runs.
  const std::vector<Case> cases = {
      {"POST", "/state", 200, 1, 0, 0},
      {"POST", "/state?x=1", 200, 1, 0, 0},
      {"GET", "/status", 200, 0, 1, 0},
      {"POST", "/permission", 200, 0, 0, 1},
      {"POST", "/permission/cancel", 200, 0, 0, 1},
      {"POST", "/tmux/register", 200, 0, 0, 1},
      {"POST", "/tmux/lookup", 200, 0, 0, 1},
      {"POST", "/status", 405, 0, 0, 0},
      {"GET", "/state", 405, 0, 0, 0},
      {"PUT", "/state", 405, 0, 0, 0},
      {"DELETE", "/permission", 405, 0, 0, 0},
      {"POST", "/state/", 404, 0, 0, 0},
      {"POST", "/STATE", 404, 0, 0, 0},
      {"GET", "/", 404, 0, 0, 0},
      {"POST", "/tmux", 404, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // One server serves the whole table, so each case compares the counters with their values just
    // before it.
    const int before_state = calls->state, before_status = calls->status, before_other = calls->other;
    RequestSpec spec{.method = c.method, .path = c.path, .body = c.method == "GET" ? "" : state_body()};
    if (c.method == "GET") spec.content_type.reset();
    auto r = http_exchange(s.port(), build_request(spec));
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(calls->state - before_state, c.state_calls) << c.method << " " << c.path;
    EXPECT_EQ(calls->status - before_status, c.status_calls) << c.method << " " << c.path;
    EXPECT_EQ(calls->other - before_other, c.other_calls) << c.method << " " << c.path;
    // Every reply has a length and is never chunked.
    EXPECT_TRUE(r->has("content-length")) << r->head;
    EXPECT_FALSE(r->has("transfer-encoding")) << r->head;
  }
}

TEST(HttpRoutes, StatusNeedsNoBodyAndNoContentType) {
  auto calls = std::make_shared<Calls>();
  Server s(app_like_routes(calls));
  ASSERT_TRUE(s.serving());
  // Written out by hand so that no helper adds a header. The expected length, 11, is that of
  // {"ok":true}.
  auto r = http_exchange(s.port(), "GET /status HTTP/1.1\r\nHost: 127.0.0.1:7337\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_EQ(r->header("content-length"), "11");
}

// The rows fix the order of the checks as well as their results: content type first, then a
// declared length, then the size counted while reading, then the JSON itself. A body that is both
// text/plain and too long is therefore a 400, not a 413.
TEST(HttpBody, RefusalTableAtItsBoundaries) {
  auto calls = std::make_shared<Calls>();
  Server s(app_like_routes(calls));
  ASSERT_TRUE(s.serving());
  // A pair on either side of the limit: this one must be accepted, and the next, one byte longer,
  // refused.
  const std::string exact = state_body_of_size(kJsonBodyLimit);
  const std::string over = state_body_of_size(kJsonBodyLimit + 1);
  // The expected messages below spell out 2097152, so a changed limit stops the test here, ahead
  // of a table full of mismatches.
  ASSERT_EQ(exact.size(), 2'097'152u);

  // Chunked bodies carry no Content-Length, so the server finds out that one is too long only by
  // counting as it reads. That is why its 413 text differs from the one for a declared length,
  // which can name the full size.
  auto raw_chunked = [](const std::string& body, std::optional<std::string> ct = "application/json") {
    std::string req = "POST /state HTTP/1.1\r\nHost: 127.0.0.1:7337\r\n";
    if (ct) req += "Content-Type: " + *ct + "\r\n";
    return req + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + test::chunked(body, 65536);
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body_prefix;  // the whole body unless it ends in "…"
    bool reached_handler;
  };
  // Positions in the JSON errors count from 1: {"event":"Stop"} is 16 characters long, and the
  // missing field is reported at column 16, its closing brace.
  const std::vector<Case> cases = {
      {"no content type", build_request({.content_type = std::nullopt, .body = state_body()}), 400,
       "Content type error", false},
      {"text/plain", build_request({.content_type = "text/plain", .body = state_body()}), 400, "Content type error",
       false},
      {"form", build_request({.content_type = "application/x-www-form-urlencoded", .body = state_body()}), 400,
       "Content type error", false},
      {"not a media type", build_request({.content_type = "json", .body = state_body()}), 400, "Content type error",
       false},
      {"json with charset", build_request({.content_type = "application/json; charset=utf-8", .body = state_body()}),
       200, "", true},
      {"+json suffix", build_request({.content_type = "application/x+json", .body = state_body()}), 200, "", true},
      {"upper case", build_request({.content_type = "Application/JSON", .body = state_body()}), 200, "", true},
      {"exactly the limit", build_request({.body = exact}), 200, "", true},
      {"one byte over, declared", build_request({.body = over}), 413,
       "JSON payload (2097153 bytes) is larger than allowed (limit: 2097152 bytes).", false},
      {"content type checked before length", build_request({.content_type = "text/plain", .body = over}), 400,
       "Content type error", false},
      {"chunked, exactly the limit", raw_chunked(exact), 200, "", true},
      {"chunked, past the limit", raw_chunked(over), 413, "JSON payload has exceeded limit (2097152 bytes).", false},
      {"chunked without content type", raw_chunked(state_body(), std::nullopt), 400, "Content type error", false},
      {"not JSON", build_request({.body = "source=claude"}), 400, "Json deserialize error: …", false},
      {"second value", build_request({.body = state_body() + " {}"}), 400,
       "Json deserialize error: trailing characters at line 1 column …", false},
      {"missing key", build_request({.body = R"({"event":"Stop"})"}), 400,
       "Json deserialize error: missing field `source` at line 1 column 16", false},
      {"duplicate key", build_request({.body = R"({"source":"a","source":"a","event":"x"})"}), 400,
       "Json deserialize error: duplicate field `source` at line 1 column …", false},
      {"wrong type", build_request({.body = R"({"source":1,"event":"x"})"}), 400,
       "Json deserialize error: invalid type: integer `1`, expected a string at line 1 column …", false},
      {"empty body", build_request({.body = ""}), 400, "Json deserialize error: …", false},
      {"whitespace after the value", build_request({.body = state_body() + " \r\n\t"}), 200, "", true},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a log line from an earlier refusal cannot satisfy a later
    // one.
    log::Capture cap;
    const int before = calls->state;
    auto r = http_exchange(s.port(), c.request, std::chrono::seconds(10));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    // The ellipsis is three bytes in UTF-8, hence the 3 here and below. "Json deserialize error:
    // …" is thus compared on its first 24 bytes, and the rest must still contain a position.
    if (c.body_prefix.size() >= 3 && c.body_prefix.ends_with("…")) {
      const auto prefix = c.body_prefix.substr(0, c.body_prefix.size() - 3);
      EXPECT_EQ(r->body.substr(0, prefix.size()), prefix) << c.name << ": " << r->body;
      EXPECT_NE(r->body.find(" at line "), std::string::npos) << c.name << ": " << r->body;
    } else {
      EXPECT_EQ(r->body, c.body_prefix) << c.name;
    }
    // A refused body must not reach the handler at all; an accepted one reaches it exactly once.
    EXPECT_EQ(calls->state - before, c.reached_handler ? 1 : 0) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8") << c.name;
      bool logged = false;
      for (const auto& e : cap.entries()) {
        // Each refusal also leaves a debug line under this target, for content type and size as
        // much as for bad JSON.
        if (e.text == "Failed to deserialize Json from payload. Request path: /state") {
          logged = e.level == spdlog::level::debug && e.target == "app_lib::http_server";
        }
      }
      EXPECT_TRUE(logged) << c.name;
    }
  }
}

TEST(HttpBody, LargeDeclaredBodyIsRefusedAtOnceEvenWhenTheClientWaitsForContinue) {
  auto calls = std::make_shared<Calls>();
  Server s(app_like_routes(calls));
  ASSERT_TRUE(s.serving());
  HttpConnection c(s.port());
  // Only the head: the refusal must come without the body being sent.
  ASSERT_TRUE(c.send(
      "POST /state HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 5000000\r\n"
      "Expect: 100-continue\r\n\r\n"));
  // The first thing to arrive must be the final 413. A "100 Continue" here would invite the client
  // to send all 5000000 bytes.
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "JSON payload (5000000 bytes) is larger than allowed (limit: 2097152 bytes).");
  // The announced body was not read, so the connection cannot carry another request: bytes sent
  // later could be taken for either.
  EXPECT_TRUE(c.closed_by_server());
}

TEST(HttpConnectionHandling, ConnectionCloseEndsTheConnectionAndKeepAliveServesMore) {
  auto calls = std::make_shared<Calls>();
  Server s(app_like_routes(calls));
  ASSERT_TRUE(s.serving());
  {
    HttpConnection c(s.port());
    // build_request asks for the connection to be closed unless keep_alive is set, which is why
    // the server is expected to hang up after this reply.
    ASSERT_TRUE(c.send(build_request({.body = state_body()})));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
    // An empty reply still states its length, so a client can tell it is complete without waiting
    // for the close.
    EXPECT_EQ(r->header("content-length"), "0");
    EXPECT_TRUE(c.closed_by_server());
  }
  {
    HttpConnection c(s.port());
    // Each reply is read before the next request goes out, so the handler records E0, E1 and E2 in
    // that order.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(c.send(build_request({.body = state_body("codex", "E" + std::to_string(i)), .keep_alive = true})));
      auto r = c.read_reply();
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(r->status, 200);
    }
    // A refusal whose body was read keeps the connection usable.
    ASSERT_TRUE(c.send(build_request({.body = "nope", .keep_alive = true})));
    auto bad = c.read_reply();
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    // Sent without keep_alive, so this one is both served and the last on its connection.
    ASSERT_TRUE(c.send(build_request({.method = "GET", .path = "/status", .content_type = std::nullopt})));
    auto last = c.read_reply();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, 200);
    EXPECT_TRUE(c.closed_by_server());
  }
  std::lock_guard lk(calls->mu);
  // "nope" is absent because it failed to parse, and the status request because it goes to another
  // handler.
  EXPECT_EQ(calls->bodies, (std::vector<std::string>{"claude|Stop", "codex|E0", "codex|E1", "codex|E2"}));
}

TEST(HttpHostGuard, OnlyTheLoopbackHostIsServed) {
  struct Case {
    std::optional<std::string> host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:7337", true},   {"127.0.0.1", true},        {"localhost", true},
      {"LOCALHOST", true},        {"LocalHost:7337", true},   {"[::1]:7337", true},
      {"[::1]", true},            {"evil.example", false},    {"127.0.0.1.evil.example", false},
      {"evil.example:7337", false}, {"localhost.evil", false}, {"127.0.0.2:7337", false},
      {"[::2]:7337", false},      {"127.0.0.1:x", false},     {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Checks the rule on its own first, so a failure here points at the rule and not at the
    // server's use of it.
    EXPECT_EQ(host_header_allowed(c.host ? std::optional<std::string_view>(*c.host) : std::nullopt), c.allowed)
        << c.host.value_or("(none)");
  }

  auto calls = std::make_shared<Calls>();
  Server s(app_like_routes(calls));
  ASSERT_TRUE(s.serving());
  for (const auto& c : cases) {
    // Before routing and before the body rules: a bad body or path still gets 403.
    for (const auto& spec : {RequestSpec{.host = c.host, .body = state_body()},
                             RequestSpec{.path = "/nowhere", .host = c.host, .content_type = "text/plain"},
                             RequestSpec{.method = "GET", .path = "/status", .host = c.host}}) {
      // The three requests aim at /state, /nowhere and /status, so the sum of these two counters
      // shows whether any handler ran.
      const int before = calls->state + calls->status;
      auto r = http_exchange(s.port(), build_request(spec));
      ASSERT_TRUE(r) << c.host.value_or("(none)");
      if (c.allowed) {
        // Just "not 403": the /nowhere request passes the host check and is then refused for its
        // path.
        EXPECT_NE(r->status, 403) << c.host.value_or("(none)") << " " << spec.path;
      } else {
        EXPECT_EQ(r->status, 403) << c.host.value_or("(none)") << " " << spec.path;
        EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(calls->state + calls->status, before);
      }
    }
  }
  // Two Host headers are refused as well.
  auto twice = http_exchange(
      s.port(), "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n");
  // The first of the two hosts is a permitted one, so a server that looked at that alone would
  // answer 200.
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 403);
}

TEST(HttpHandlers, AWaitingHandlerHoldsNoThread) {
  // One worker: while one request waits on a timer, others are still served.
  auto t = std::make_shared<RouteTable>();
  // Declared before the server, as the handler refers to it until the server is gone. It can be
  // set once, so /wait may be requested just once.
  std::promise<void> entered;
  auto entered_future = entered.get_future();
  t->add_get("/wait", [&entered]() -> asio::awaitable<Reply> {
    // Far longer than the test runs. The wait is given up when the server is torn down at the end.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    entered.set_value();
    co_await timer.async_wait(asio::use_awaitable);
    co_return empty_reply();
  });
  t->add_get("/status", []() -> asio::awaitable<Reply> { co_return json_reply("{}"); });
  Server s(t, ServerOptions{.workers = 1});
  ASSERT_TRUE(s.serving());
  HttpConnection waiting(s.port());
  ASSERT_TRUE(waiting.send(build_request({.method = "GET", .path = "/wait", .content_type = std::nullopt})));
  // Makes sure the single worker has already entered the waiting handler. Without this, /status
  // might be answered first and the test would prove nothing.
  ASSERT_EQ(entered_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = http_exchange(s.port(), build_request({.method = "GET", .path = "/status", .content_type = std::nullopt}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Tells threads apart by a hash of their id, returned as the reply body. Three workers are needed:
// one to be kept busy and two between which new connections can be seen to alternate.
TEST(HttpHandlers, ConnectionsOneAtATimeStayOnOneThreadAndBusyOnesSpread) {
  // Which thread answered, by a number the test can compare.
  auto t = std::make_shared<RouteTable>();
  t->add_get("/where", []() -> asio::awaitable<Reply> {
    co_return json_reply(std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  });
  std::promise<std::string> held;
  auto held_future = held.get_future();
  t->add_get("/hold", [&held]() -> asio::awaitable<Reply> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    // Reported through the promise because this handler does not reply while the test is looking.
    held.set_value(std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
    co_await timer.async_wait(asio::use_awaitable);
    co_return empty_reply();
  });
  Server s(t, ServerOptions{.workers = 3});
  ASSERT_TRUE(s.serving());
  // The answering thread, once the server has closed the connection.
  const auto ask_where = [&]() -> std::string {
    HttpConnection c(s.port());
    if (!c.send(build_request({.method = "GET", .path = "/where", .content_type = std::nullopt}))) return "";
    auto r = c.read_reply();
    // Waiting for the close means the server has finished with this connection before the next one
    // is opened, which keeps the stream calm. An empty string marks any failure and cannot be
    // confused with a thread number.
    if (!r || r->status != 200 || !c.closed_by_server()) return "";
    return r->body;
  };

  // A calm stream: each connection is accepted and served by the same thread, none woken.
  // (Connections queued before the server first looks are spread like a burst.)
  ASSERT_NE(ask_where(), "");
  std::set<std::string> calm;
  for (int i = 0; i < 20; ++i) calm.insert(ask_where());
  // Twenty answers leave one element in the set only if the same thread gave them all. The next
  // check rules out twenty equal failures.
  ASSERT_EQ(calm.size(), 1u);
  ASSERT_NE(*calm.begin(), "");

  // While that thread serves a waiting request, new connections are handed to the others.
  HttpConnection waiting(s.port());
  ASSERT_TRUE(waiting.send(build_request({.method = "GET", .path = "/hold", .content_type = std::nullopt})));
  ASSERT_EQ(held_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The held request must itself land on the calm thread, or the checks below would exclude the
  // wrong one.
  EXPECT_EQ(held_future.get(), *calm.begin());
  std::set<std::string> busy;
  // Two rounds over the two free workers, so each should turn up in the set, and the busy one
  // should not.
  for (int i = 0; i < 4; ++i) busy.insert(ask_where());
  EXPECT_EQ(busy.count(""), 0u);
  EXPECT_EQ(busy.count(*calm.begin()), 0u);
  EXPECT_EQ(busy.size(), 2u);  // round-robin over the two other workers
}

// With cancel_on_hangup set, the server must end a waiting handler when its client goes away. The
// handler reports how its wait ended, so a cancellation can be told from the timer running out or
// another error.
TEST(HttpHandlers, AHangupCancelsAHandlerThatAskedForIt) {
  auto t = std::make_shared<RouteTable>();
  std::promise<void> entered;
  std::promise<std::string> ended;
  auto entered_future = entered.get_future();
  auto ended_future = ended.get_future();
  t->add_post_json<nlohmann::json>(
      "/permission", [](std::string_view b) { return json::parse(b); },
      [&](nlohmann::json) -> asio::awaitable<Reply> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        entered.set_value();
        try {
          // With use_awaitable a cancelled wait is thrown as a system_error carrying
          // operation_aborted, so the next line runs only if the hour passes.
          co_await timer.async_wait(asio::use_awaitable);
          ended.set_value("timer");
        } catch (const boost::system::system_error& e) {
          ended.set_value(e.code() == asio::error::operation_aborted ? "cancelled" : e.what());
          // Passed on after being noted, so the coroutine ends by the exception and produces no
          // reply for a client that has left.
          throw;
        }
        co_return empty_reply();
      },
      RouteOptions{.cancel_on_hangup = true});
  Server s(t);
  ASSERT_TRUE(s.serving());
  {
    HttpConnection c(s.port());
    ASSERT_TRUE(c.send(build_request({.path = "/permission", .body = "{}"})));
    // The hangup must come after the handler has begun its work; an earlier one could end the
    // request before there was anything to cancel.
    ASSERT_EQ(entered_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }  // the client hangs up
  ASSERT_EQ(ended_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ended_future.get(), "cancelled");
}

TEST(HttpBind, RetriesUntilThePortIsFreedAfterTheFifthFailure) {
  PortHolder holder;
  std::atomic<int> sleeps{0};
  std::vector<std::chrono::milliseconds> pauses;
  std::mutex mu;
  // Set up before the server starts, so that the very first line, "Starting HTTP server", is
  // caught.
  log::Capture cap;
  ServerOptions o;
  o.port = holder.port();
  // Takes the place of the real pause, so the retries run without delay, and notes the length
  // asked for. The lock is there because the server calls this away from the test thread.
  o.sleep = [&](std::chrono::milliseconds d) {
    std::lock_guard lk(mu);
    pauses.push_back(d);
    // Frees the port during the fifth pause, so five attempts have failed and the sixth succeeds.
    if (++sleeps == 5) holder.release();
  };
  auto calls = std::make_shared<Calls>();
  Server s(app_like_routes(calls), o);
  ASSERT_TRUE(s.serving());
  EXPECT_EQ(s.port(), holder.port());
  EXPECT_EQ(sleeps.load(), 5);
  const std::string addr = "127.0.0.1:" + std::to_string(holder.port());
  auto lines = cap.texts("app_lib::http_server");
  // One starting line, five failures and one success make seven, and no other line may appear
  // under this target.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines.front(), "Starting HTTP server on " + addr);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(lines[i], "HTTP server bind " + addr + " 失败（第 " + std::to_string(i) +
                            "/30 次）: Address already in use — 2s 后重试");
  }
  EXPECT_EQ(lines.back(), "HTTP server bound on " + addr);
  EXPECT_TRUE(s.events.named("server:toast").empty());
  // The length passed to the hook is the default pause, the same 2 s that the log lines announce.
  for (auto p : pauses) EXPECT_EQ(p, std::chrono::seconds(2));
  auto r = http_exchange(s.port(), build_request({.body = state_body()}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The port stays taken throughout, so the server uses up its thirty attempts. Afterwards there
// must be one error line per failure, a closing line, a single toast and no further attempt.
TEST(HttpBind, GivesUpAfterThirtyFailuresWithOneToast) {
  PortHolder holder;
  std::atomic<int> sleeps{0};
  log::Capture cap;
  ServerOptions o;
  o.port = holder.port();
  // Returns at once. At two seconds a pause, thirty of them would take a minute.
  o.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
  auto calls = std::make_shared<Calls>();
  Server s(app_like_routes(calls), o);
  EXPECT_FALSE(s.serving());
  EXPECT_EQ(s.get().phase(), HttpServer::Phase::GaveUp);
  EXPECT_EQ(sleeps.load(), 30);  // the pause follows the 30th failure too
  const std::string addr = "127.0.0.1:" + std::to_string(holder.port());
  auto entries = cap.entries();
  int bind_lines = 0;
  for (const auto& e : entries) {
    // Picks out the per-attempt lines; the closing line begins differently and is checked
    // separately. The running number also proves that they come in order from 1 to 30.
    if (e.text.starts_with("HTTP server bind ")) {
      ++bind_lines;
      EXPECT_EQ(e.level, spdlog::level::err);
      EXPECT_NE(e.text.find("（第 " + std::to_string(bind_lines) + "/30 次）"), std::string::npos) << e.text;
    }
  }
  EXPECT_EQ(bind_lines, 30);
  EXPECT_EQ(entries.back().text,
            "HTTP server 重试 30 次仍无法绑定 " + addr + " — hook 事件无法接收（端口被长期占用？）");
  EXPECT_EQ(entries.back().level, spdlog::level::err);
  auto toasts = s.events.named("server:toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].window, "");
  // Compared as one exact string, key order included. The port in the text is fixed at 7337,
  // although the port this test tried to bind is the holder's.
  EXPECT_EQ(toasts[0].payload,
            R"({"description":"本地端口 7337 被占用，无法接收编辑器的 hook 事件。可能有上一个 Nimbet 实例没退干净——请退出后重新打开；若仍不行，重启电脑即可恢复。","msg":"助手未能启动","tone":"error"})");
  // Nothing binds later, even once the port is free.
  holder.release();
  // A server still retrying behind the scenes could now succeed, so this short wait must fail and
  // the count below must stay at 30.
  EXPECT_FALSE(s.get().wait_serving(std::chrono::milliseconds(50)));
  EXPECT_EQ(sleeps.load(), 30);
}

// Uses HttpServer directly, since stop() has to be called while the server is still trying to
// bind.
TEST(HttpBind, StopEndsTheDefaultPauseEarly) {
  PortHolder holder;
  ServerOptions o;
  o.port = holder.port();
  // No sleep hook is set here, so the built-in pause is what gets interrupted.
  o.bind_pause = std::chrono::hours(1);
  RecordingEventSink events;
  HttpServer server(o, std::make_shared<RouteTable>(), events);
  server.start();
  server.stop();  // joins; would hang for an hour if the pause ignored stop
  EXPECT_EQ(server.phase(), HttpServer::Phase::Stopped);
  // Being stopped is not the same as giving up, so the user must not be told that starting failed.
  EXPECT_TRUE(events.named("server:toast").empty());
}
