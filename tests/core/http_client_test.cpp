/*
 * Drives the HTTP client over loopback against a scripted server that records what it received.
 * The simple tests run one request to its end and compare both sides of the exchange. The later
 * ones hold the server's answer back, so that they can look at time limits, at an event loop that
 * must stay free, and at a loop destroyed in mid-request. Failures come in two layers: the outer
 * result covers a request that got no status, and the body inside a response is a result of its
 * own.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/http_client.h"
#include "fakes/fake_account_service.h"
#include "fakes/run_awaitable.h"
#include "fakes/scripted_http_server.h"

using namespace nimbet;
using namespace std::chrono_literals;
using nimbet::test::Answer;
using nimbet::test::FakeAccountService;
using nimbet::test::run_awaitable;

namespace {

// Turns the coroutine into a plain call for tests that need no event loop of their own. The
// request is moved in, so a caller that wants to send it again must keep a copy.
Result<net::Response> send(net::HttpClient& client, net::Request r) { return run_awaitable(client.send(std::move(r))); }

net::Request post(std::string url, std::string body, net::Headers headers = {}) {
  return net::Request{.method = "POST", .url = std::move(url), .headers = std::move(headers), .body = std::move(body)};
}

// A listening socket whose accept queue is full: a further connection attempt hangs.
class FullListener {
 public:
  FullListener() {
    // port_ is filled in by this call, so the address below can be built only afterwards.
    fd_ = test::listen_loopback(0, port_);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    for (int i = 0; i < 3; ++i) {
      // Non-blocking, because a connect that finds the queue full would otherwise hang this
      // constructor. Its result is ignored, as a connection still in progress is expected here.
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(50ms);  // let the queue fill
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace

TEST(HttpClient, SendsExactlyTheCallersBytesAndHeaders) {
  FakeAccountService service;
  service.script("POST", "/auth/refresh", Answer::json(200, R"({"ok":true})"));
  service.script("GET", "/me", Answer::json(401, "{}"));
  service.script("POST", "/gateway/register", Answer::json(200, "{}"));
  service.script("PUT", "/storage/x", Answer::text(200, ""));
  net::HttpClient client;

  auto r = send(client, post(service.url("/auth/refresh"), R"({"refresh_token":"r"})",
                             {{"Content-Type", "application/json"}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(*r->body, R"({"ok":true})");
  EXPECT_EQ(net::find_header(r->headers, "content-type"), "application/json");
  // requests() is indexed in the order of sending: 0 is the refresh, 1 is /me, 2 is the register
  // call and 3 is the PUT.
  auto got = service.requests().at(0);
  EXPECT_EQ(got.body, R"({"refresh_token":"r"})");
  EXPECT_EQ(got.header("content-type"), "application/json");
  EXPECT_EQ(got.header("authorization"), std::nullopt);
  // The client must add nothing of its own, so the absence of these headers is checked as strictly
  // as the presence of the caller's.
  EXPECT_EQ(got.header("user-agent"), std::nullopt);

  // No method is named here. The server seeing GET below shows that this is the default.
  r = send(client, net::Request{.url = service.url("/me"), .headers = {{"Authorization", "Bearer t.o.k"}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  got = service.requests().at(1);
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.header("Authorization"), "Bearer t.o.k");
  EXPECT_EQ(got.header("content-type"), std::nullopt);
  EXPECT_EQ(got.body, "");

  // A POST without a body, and a PUT of raw bytes with its own content type.
  ASSERT_TRUE(send(client, net::Request{.method = "POST", .url = service.url("/gateway/register")}));
  got = service.requests().at(2);
  // An empty POST still states its length as 0, and no content type is made up for it.
  EXPECT_EQ(got.header("content-length"), "0");
  EXPECT_EQ(got.header("content-type"), std::nullopt);
  // The length 6 is needed because the fifth byte is NUL: built from the bare literal, the string
  // would stop after four bytes and the test would miss a body cut at NUL.
  const std::string image("\x89PNG\0\xFF", 6);
  ASSERT_TRUE(send(client, net::Request{.method = "PUT", .url = service.url("/storage/x"),
                                        .headers = {{"Content-Type", "image/png"}}, .body = image}));
  got = service.requests().at(3);
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.body, image);
  EXPECT_EQ(got.header("content-type"), "image/png");

  // Unscripted: 404 with an empty body.
  r = send(client, net::Request{.url = service.url("/nothing")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(*r->body, "");
}

TEST(HttpClient, ALargeBodyGoesThroughExpectContinue) {
  FakeAccountService service;
  service.script("PUT", "/storage/big", Answer::text(200, "stored"));
  net::HttpClient client;
  // 2 MiB and 3 bytes, 2097155 in all, is large enough for the client to announce the body with an
  // Expect header. The odd remainder also makes a lost last chunk show up in the size check.
  const std::string big(2 * 1024 * 1024 + 3, 'b');
  auto r = send(client, net::Request{.method = "PUT", .url = service.url("/storage/big"),
                                     .headers = {{"Content-Type", "application/octet-stream"}}, .body = big});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r->body, "stored");
  auto got = service.requests().at(0);
  EXPECT_EQ(got.body.size(), big.size());
  EXPECT_EQ(got.header("expect"), "100-continue");
}

TEST(HttpClient, NoStatusLineIsASendFailureAndABrokenBodyIsABodyFailure) {
  FakeAccountService service;
  service.script("GET", "/closed", Answer::close_without_reply());
  service.script("GET", "/cut", Answer::cut(200, R"({"user_id":1234567890})", 5));
  net::HttpClient client;

  auto refused = send(client, net::Request{.url = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/x"});
  ASSERT_FALSE(refused);
  // The first letter is left out so that both "Connect" and "connect" match.
  EXPECT_NE(refused.error().find("onnect"), std::string::npos) << refused.error();

  auto closed = send(client, net::Request{.url = service.url("/closed")});
  ASSERT_FALSE(closed);
  EXPECT_FALSE(closed.error().empty());

  auto cut = send(client, net::Request{.url = service.url("/cut")});
  // The status line did arrive, so the send itself counts as a success with status 200, and the
  // failure is found in the body alone. Callers have to check both before they read the text.
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->status, 200);
  ASSERT_FALSE(cut->body);
  EXPECT_FALSE(cut->body.error().empty());

  // A bare path (NT_SERVER_URL set to "") and a scheme other than http(s) are refused.
  EXPECT_FALSE(send(client, net::Request{.url = "/auth/refresh"}));
  // A transfer library that accepts the file scheme could write to the local disk, so the test
  // also looks for the file itself.
  auto file = send(client, net::Request{.method = "PUT", .url = "file:///tmp/nimbet-never-written", .body = "x"});
  EXPECT_FALSE(file);
  EXPECT_FALSE(std::filesystem::exists("/tmp/nimbet-never-written"));
}

TEST(HttpClient, TimeLimitsGiveUp) {
  {
    // The connection cannot be made: the connect limit ends it.
    FullListener full;
    net::HttpClient client({.connect_timeout = 200ms});
    const auto start = std::chrono::steady_clock::now();
    auto r = send(client, net::Request{.url = "http://127.0.0.1:" + std::to_string(full.port()) + "/"});
    EXPECT_FALSE(r);
    // Far above the 200 ms limit, to allow for a slow machine, yet short enough to tell that limit
    // from a much longer system timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  {
    // Connected, but no answer: the whole-request limit ends it.
    FakeAccountService service;
    service.script("GET", "/slow", Answer::json(200, "{}").held());
    // The connection is made at once, so the 200 ms limit does not apply, and it is the 300 ms
    // limit on the whole request that must end the wait.
    net::HttpClient client({.connect_timeout = 200ms, .request_timeout = 300ms});
    auto r = send(client, net::Request{.url = service.url("/slow")});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("imed out"), std::string::npos) << r.error();
    service.release();
  }
}

TEST(HttpClient, AWaitingRequestHoldsNoRuntimeThread) {
  FakeAccountService service;
  service.script("GET", "/held", Answer::json(200, "late").held());
  net::HttpClient client;
  boost::asio::io_context io;  // one thread only
  // Three layers to unwrap: the optional says whether the coroutine finished, the Result whether a
  // response came, and the body whether it was read whole.
  std::optional<Result<net::Response>> result;
  net::Request held{.url = service.url("/held")};
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result = co_await client.send(std::move(held)); },
      boost::asio::detached);
  std::thread runner([&] { io.run(); });
  // Waiting for the server to hold the request makes sure that it is in flight before anything is
  // posted to the loop.
  ASSERT_TRUE(service.wait_for_held(1));
  std::promise<bool> ran;
  boost::asio::post(io, [&] { ran.set_value(true); });
  // The answer is released only after this check, so a send that blocked the loop's single thread
  // would keep the posted handler from running and use up the 5 s.
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  service.release();
  // The join comes before result is read, as the coroutine writes it on the other thread.
  runner.join();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(*(*result)->body, "late");
}

TEST(HttpClient, ARuntimeDestroyedWhileARequestIsOutIsSafe) {
  FakeAccountService service;
  service.script("GET", "/held", Answer::json(200, "{}").held());
  net::HttpClient client;
  {
    boost::asio::io_context io;
    net::Request held{.url = service.url("/held")};
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { (void)co_await client.send(std::move(held)); },
        boost::asio::detached);
    // run_one() runs a single handler, enough to start the coroutine and send it into its wait.
    // The loop is then left with the request unfinished, and the block's end destroys it.
    std::thread runner([&] { io.run_one(); });
    runner.join();
    ASSERT_TRUE(service.wait_for_held(1));
  }
  // The answer arrives after its runtime is gone: it goes nowhere.
  service.release();
  // A further request on the same client shows that the late answer did no harm to it. The path is
  // unscripted, hence the 404.
  auto r = send(client, net::Request{.url = service.url("/next")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}
