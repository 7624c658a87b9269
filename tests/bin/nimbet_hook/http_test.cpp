/*
 * Exercises the hook's small HTTP client over real loopback sockets, with a scripted server that
 * can send malformed, slow or missing replies. The tests follow a call from the URL through
 * connecting and the exact request bytes to the status, the chunk decoding and the JSON result.
 * Failures come back as text inside a Result and are compared literally, since the hook writes
 * that text into its log. Throughout, a reply with a good or unreadable status but no usable JSON
 * counts as success with an empty object, while bad UTF-8, an error status or a timeout is a
 * failure.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bin/nimbet_hook/http.h"
#include "fakes/scripted_http_server.h"

using namespace nimbet;
using namespace nimbet::hook;
using namespace nimbet::test;
using namespace std::chrono_literals;

namespace {

// An upper bound for calls that should finish at once; the timeout tests pass their own shorter
// values.
constexpr Timeout kShort = 2s;

// Builds the address by hand so connect_first can be tested without name resolution. Port and
// address are stored in network byte order, and length is that of sockaddr_in, not of the larger
// storage it sits in.
SocketAddress loopback(uint16_t port) {
  SocketAddress a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.length = sizeof(sockaddr_in);
  return a;
}

// Answers a single post with exactly the given bytes, so a test can send a broken head. The
// handler refers to reply without copying it, which holds because the server is gone before this
// function returns.
Result<Json> post_raw(const std::string& reply, Json body = Json::object()) {
  ScriptedHttpServer server([&](const HttpRequest&) { return raw_reply(reply); });
  return http_post(server.base_url() + "/state", std::move(body), kShort);
}

}  // namespace

TEST(HttpRequest, SendsExactBytes) {
  ScriptedHttpServer server([](const HttpRequest&) { return http_reply(200, ""); });
  ASSERT_TRUE(http_post(server.base_url() + "/state", Json::object(), kShort));
  const std::string port = std::to_string(server.port());
  ASSERT_EQ(server.requests().size(), 1u);
  // Comparing the raw text pins the header order and the line ends as well as the values.
  EXPECT_EQ(server.requests()[0].raw,
            "POST /state HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");

  // Query kept in the path; body compact with sorted keys; Content-Length in UTF-8 bytes.
  ASSERT_TRUE(http_post(server.base_url() + "/state?x=1", Json{{"b", "日本"}, {"a", 1}}, kShort));
  const auto r = server.requests()[1];
  EXPECT_EQ(r.path, "/state?x=1");
  EXPECT_EQ(r.body, R"({"a":1,"b":"日本"})");
  // The body has 14 ASCII bytes and two characters of 3 bytes each, so 20. Counting characters
  // would give 16 and announce too short a body.
  EXPECT_EQ(r.headers.at("content-length"), "20");
  // The port is read after the last colon and may carry a "+".
  ASSERT_TRUE(http_post("http://127.0.0.1:+" + port, Json::object(), kShort));
  // A URL without a path asks for "/".
  EXPECT_EQ(server.requests()[2].path, "/");
  // The Host header is built from the parsed number, so the "+" is gone.
  EXPECT_EQ(server.requests()[2].headers.at("host"), "127.0.0.1:" + port);
}

// Without a port the default is 80. With one, the split is at the last colon, so "a:b:7337" gives
// the host "a:b" and the port 7337.
TEST(HttpRequest, UrlParsing) {
  auto t = parse_url("http://localhost");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->host, "localhost");
  EXPECT_EQ(t->port, 80);
  EXPECT_EQ(t->path, "/");
  t = parse_url("http://a:b:7337/x/y");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->host, "a:b");
  EXPECT_EQ(t->port, 7337);
  EXPECT_EQ(t->path, "/x/y");
}

TEST(HttpRequest, UrlAndPortErrorsEndBeforeResolving) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://127.0.0.1/x", "only http:// URLs are supported"},
      {"HTTP://127.0.0.1:7337", "only http:// URLs are supported"},
      {"http://127.0.0.1:/state", "cannot parse integer from empty string"},
      {"http://127.0.0.1:99999", "number too large to fit in target type"},
      {"http://127.0.0.1:73a7", "invalid digit found in string"},
      {"http://h:+", "invalid digit found in string"},
      {"http://h:-1", "invalid digit found in string"},
      // A name that would fail to resolve: the port error must come first.
      {"http://no-such-host.invalid:x", "invalid digit found in string"},
  };
  for (const auto& [url, error] : cases) {
    auto r = http_post(url, Json::object(), kShort);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), error) << url;
  }
}

TEST(HttpReply, StatusErrors) {
  // The body is trimmed before it joins the message, and with nothing left the colon is dropped
  // too. A redirect is an error and is not followed. A chunked error body is decoded first, so no
  // chunk sizes show up in the text.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 404 Not Found\r\n\r\n missing ", "HTTP 404: missing"},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n", "HTTP 500"},
      {"HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\n\r\n", "HTTP 301"},
      {"HTTP/1.1 400 Bad Request\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbad!\r\n0\r\n\r\n", "HTTP 400: bad!"},
  };
  for (const auto& [reply, error] : cases) {
    auto r = post_raw(reply);
    ASSERT_FALSE(r) << reply;
    EXPECT_EQ(r.error(), error);
  }
  // The snippet is cut to 500 characters, never bytes.
  auto r = post_raw("HTTP/1.1 500 X\r\n\r\n" + std::string(600, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "HTTP 500: " + std::string(500, 'x'));
  std::string cjk;
  // 500 characters are 1500 bytes. One more is sent below so that a cut is needed; a cut at 500
  // bytes would end inside the 167th character.
  for (int i = 0; i < 500; ++i) cjk += "中";
  r = post_raw("HTTP/1.1 500 X\r\n\r\n" + cjk + "中");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "HTTP 500: " + cjk);
}

TEST(HttpReply, SuccessBodies) {
  // The body must be one whole JSON value, so trailing text gives an empty object. Chunked coding
  // is recognised in any letter case, but only with the space after the colon and as the sole
  // value. In the last two cases the chunk sizes therefore stay in the body, which is then not
  // JSON.
  const std::pair<std::string, Json> cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", Json::object()},
      {"HTTP/1.1 204 No Content\r\n\r\n", Json::object()},
      {"HTTP/1.1 200 OK\r\n\r\nnot json", Json::object()},
      {"HTTP/1.1 200 OK\r\n\r\n{\"a\":1} trailing", Json::object()},
      {"HTTP/1.1 200 OK", Json::object()},  // no empty line after the head
      {"", Json::object()},
      {"HTTP/1.1 OK\r\n\r\n{\"ok\":true}", Json{{"ok", true}}},  // no numeric status: success
      {"HTTP/1.1 200 OK\r\n\r\n \n{\"status\":\"deduped\"}\n", Json{{"status", "deduped"}}},
      // Read until close, whatever Content-Length says.
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{\"long\":[1,2,3]}", Json{{"long", {1, 2, 3}}}},
      {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: Chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n\r\n", Json{{"a", 1}}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n\r\n", Json::object()},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n\r\n", Json::object()},
  };
  for (const auto& [reply, expected] : cases) {
    auto r = post_raw(reply);
    ASSERT_TRUE(r) << reply << " -> " << r.error();
    EXPECT_EQ(*r, expected) << reply;
  }
}

// Unlike text that is not JSON, bytes that are not UTF-8 fail the call; 0xff cannot occur in
// UTF-8.
TEST(HttpReply, InvalidUtf8Fails) {
  auto r = post_raw("HTTP/1.1 200 OK\r\n\r\n{\"a\":\"\xff\"}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");
}

TEST(HttpReply, DecodeChunked) {
  const std::string ten = "0123456789";
  // Sizes are hexadecimal, may have spaces around them and may be followed by an extension after
  // ";", so " A " means 10. The two bytes after a chunk are skipped without a look at them, which
  // is why "XY" passes. nullopt means broken or cut off, as opposed to the valid empty body of
  // "0". The last size has 17 digits and equals 2 to the power 64.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"4;name=x\r\nabcd\r\n0\r\n\r\n", "abcd"},
      {" A \r\n" + ten + "\r\n0\r\n", ten},
      {"0\r\n\r\n", ""},
      {"5\r\nab", std::nullopt},
      {"zz\r\n", std::nullopt},
      {"3\r\nabcXY0\r\n\r\n", "abc"},
      {"2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n", "abcd"},
      {"", std::nullopt},
      {"\r\n", std::nullopt},
      {"3\r\nab", std::nullopt},
      {"10000000000000000\r\n", std::nullopt},  // beyond 64 bits
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(decode_chunked(body), expected) << body;
  // A chunk may end inside a multi-byte character; only the joined output is text.
  EXPECT_EQ(decode_chunked("1\r\n\xe6\r\n2\r\n\x97\xa5\r\n0\r\n\r\n"), "日");
}

// The timeout applies to each wait for data, not to the whole call. Four pieces with 100 ms after
// each take about 400 ms, longer than the 250 ms allowed, yet no single gap reaches the limit.
TEST(HttpTimeouts, TrickledReplyOutlivesTheTimeout) {
  ScriptedHttpServer server([](const HttpRequest&) {
    Script s;
    for (std::string piece : {"HTTP/1.1 200 OK\r\n", "\r\n", "{\"a\":", "1}"}) {
      s.push_back(ScriptStep::send(piece));
      s.push_back(ScriptStep::wait(100ms));
    }
    s.push_back(ScriptStep::close());
    return s;
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = http_post(server.base_url(), Json::object(), 250ms);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"a", 1}}));
  // Proves that the call really ran past its timeout, so the success above was not just a fast
  // reply.
  EXPECT_GT(std::chrono::steady_clock::now() - start, 250ms);
}

TEST(HttpTimeouts, SilenceEndsTheCall) {
  ScriptedHttpServer server([](const HttpRequest&) {
    // A started head does not save the call: the wait of 5 s is far beyond the 100 ms limit.
    return Script{ScriptStep::send("HTTP/1.1 200 OK\r\n"), ScriptStep::wait(5s)};
  });
  auto r = http_post(server.base_url(), Json::object(), 100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "receive timed out");
}

TEST(HttpTimeouts, ConnectTimesOut) {
  // A listener whose accept queue is full drops further connection attempts.
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port makes the kernel pick a free one, which getsockname reads back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);
  // The connected sockets stay open until the end so that they keep their places in the queue.
  std::vector<int> fillers;
  Result<int> r = nimbet::fail("not tried");
  // How many connections fit into the queue is up to the kernel, so attempts go on until one
  // fails. If all eight got through, r would hold a socket and the check after the loop would
  // fail.
  for (int i = 0; i < 8; ++i) {
    r = connect_first({loopback(port)}, 150ms);
    if (!r) break;
    fillers.push_back(*r);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "connection timed out");
  for (int fd : fillers) ::close(fd);
  ::close(l);
}

TEST(HttpConnect, TriesEveryAddressInTurn) {
  ScriptedHttpServer server([](const HttpRequest&) { return http_reply(200, ""); });
  const uint16_t refused = closed_port();
  // The first address refuses, so success depends on going on to the second.
  auto fd = connect_first({loopback(refused), loopback(server.port())}, kShort);
  ASSERT_TRUE(fd) << fd.error();
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ::getpeername(*fd, reinterpret_cast<sockaddr*>(&peer), &len);
  // The peer's port shows which of the two addresses was really reached.
  EXPECT_EQ(ntohs(peer.sin_port), server.port());
  ::close(*fd);

  auto none = connect_first({loopback(refused), loopback(refused)}, kShort);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Connection refused");
  // With no address there is no connect error to pass on, so the message speaks of resolving
  // instead.
  auto empty = connect_first({}, kShort);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "could not resolve server address");
}

TEST(HttpConnect, NothingListening) {
  auto r = http_post("http://127.0.0.1:" + std::to_string(closed_port()) + "/state", Json::object(), kShort);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Connection refused");
}

// A close ends the reply at once and counts as success, whereas silence on an open connection ends
// in a timeout error.
TEST(HttpConnect, EarlyCloseWithoutAByteIsAnEmptyReply) {
  // Nothing at all before the close: no head, so an empty object (the permission path
  // decides what that means).
  ScriptedHttpServer server([](const HttpRequest&) { return Script{ScriptStep::close()}; });
  auto r = http_post(server.base_url(), Json::object(), kShort);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json::object());
}
