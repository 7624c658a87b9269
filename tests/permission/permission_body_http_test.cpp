// Permission request bodies read through the local server's JSON body reader, over loopback.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "core/log.h"
#include "fakes/http_client.h"
#include "http/http_server.h"
#include "permission/http_permission.h"

using namespace nimbet;
using namespace nimbet::http;
using namespace nimbet::permission;
using nimbet::test::build_request;
using nimbet::test::http_exchange;

namespace {

// Shared between the route handler and the test thread, so requests is read and written only with
// mu held.
struct Seen {
  std::mutex mu;
  std::vector<PermissionRequest> requests;
};

// A /permission route as the pipeline will register it, with a handler that keeps the
// request and answers "deny".
class PermissionServer {
 public:
  // The route is in the table before the server is built and started. Port 0 lets the system pick
  // a free port, so a test waits for serving() and then asks port() for the number to connect to.
  PermissionServer() : seen(std::make_shared<Seen>()) {
    auto routes = std::make_shared<RouteTable>();
    routes->add_post_json<PermissionRequest>(
        "/permission", [](std::string_view b) { return read_permission_request(b); },
        [s = seen](PermissionRequest r) -> boost::asio::awaitable<Reply> {
          {
            // The inner block releases the lock before the reply is built. The request is stored
            // before co_return, so once a client has its answer, handled() already counts that
            // request.
            std::lock_guard lk(s->mu);
            s->requests.push_back(std::move(r));
          }
          co_return json_reply(hook_response("deny").to_json());
        });
    server_ = std::make_unique<HttpServer>(ServerOptions{.host = "127.0.0.1", .port = 0, .workers = 2}, routes,
                                           events_);
    server_->start();
  }
  // Gives the server up to ten seconds to come up; the tests stop if this is false.
  bool serving() { return server_->wait_serving(std::chrono::seconds(10)); }
  int port() const { return server_->port(); }
  std::size_t handled() {
    std::lock_guard lk(seen->mu);
    return seen->requests.size();
  }
  std::shared_ptr<Seen> seen;

 private:
  // Declared ahead of server_, so it is constructed first and destroyed after the server that was
  // given it.
  RecordingEventSink events_;
  std::unique_ptr<HttpServer> server_;
};

// 73 characters without braces. After an opening brace and a comma, a further member starts at
// column 76, which the expected error columns rely on.
const std::string kFour = R"("source":"claude","session_id":"s1","tool_name":"Bash","tool_use_id":"t1")";

// A readable body of exactly n bytes (the padding sits in an ignored key).
std::string body_of_size(std::size_t n) {
  // head is 82 bytes and tail 2, so n must be at least 84 for the unsigned subtraction to hold.
  // For 2097152 the padding is 2097068 characters.
  const std::string head = "{" + kFour + R"(,"pad":")";
  const std::string tail = R"("})";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

// Passing std::nullopt asks for a request without a content type, which is not the same case as a
// wrong one.
std::string post(const std::string& body, std::optional<std::string> content_type = "application/json") {
  return build_request({.path = "/permission", .content_type = std::move(content_type), .body = body});
}

// No Content-Length is sent, so the size is known only as chunks arrive. That is why the refusal
// for this form names the limit but not the size of the body.
std::string post_chunked(const std::string& body) {
  return "POST /permission HTTP/1.1\r\nHost: 127.0.0.1:7337\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
         test::chunked(body, 65536);
}

}  // namespace

TEST(PermissionBodyOverHttp, RefusalsAndReadableBodies) {
  PermissionServer server;
  ASSERT_TRUE(server.serving());
  const std::string valid = "{" + kFour + "}";
  const std::string deny = R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny"}}})";
  // 2 * 1024 * 1024 bytes, the largest size accepted; the next body is one byte longer, so the two
  // pin the limit from both sides.
  const std::string exact = body_of_size(2'097'152);
  const std::string over = body_of_size(2'097'153);

  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  // A good body is still refused as text/plain or with no type, while a +json suffix is enough.
  // Reader errors keep their text behind a fixed prefix, with columns counted in the body and not
  // in the whole request: pid -1 ends at 75 + 6 + 2 = 83. Level counts include the body's own
  // object, so 127 arrays make 128 levels and are refused, and 126 pass.
  const std::vector<Case> cases = {
      {"text/plain", post(valid, "text/plain"), 400, "Content type error"},
      {"no content type", post(valid, std::nullopt), 400, "Content type error"},
      {"vendor +json", post(valid, "application/x+json"), 200, deny},
      {"exactly the limit", post(exact), 200, deny},
      {"declared one byte over", post(over), 413,
       "JSON payload (2097153 bytes) is larger than allowed (limit: 2097152 bytes)."},
      {"chunked, exactly the limit", post_chunked(exact), 200, deny},
      {"chunked past the limit", post_chunked(over), 413, "JSON payload has exceeded limit (2097152 bytes)."},
      {"no tool_use_id", post(R"({"source":"c","session_id":"s","tool_name":"B"})"), 400,
       "Json deserialize error: missing field `tool_use_id` at line 1 column 47"},
      {"neither source nor tool_name", post(R"({"session_id":"s","tool_use_id":"t"})"), 400,
       "Json deserialize error: missing field `source` at line 1 column 36"},
      {"pid -1", post("{" + kFour + R"(,"pid":-1})"), 400,
       "Json deserialize error: invalid value: integer `-1`, expected u32 at line 1 column 83"},
      {"pid 1.5", post("{" + kFour + R"(,"pid":1.5})"), 400,
       "Json deserialize error: invalid type: floating point `1.5`, expected u32 at line 1 column 84"},
      {"pid 2^32", post("{" + kFour + R"(,"pid":4294967296})"), 400,
       "Json deserialize error: invalid value: integer `4294967296`, expected u32 at line 1 column 91"},
      {"session_id 5", post(R"({"source":"c","session_id":5,"tool_name":"B","tool_use_id":"t"})"), 400,
       "Json deserialize error: invalid type: integer `5`, expected a string at line 1 column 28"},
      {"session_id null", post(R"({"source":"c","session_id":null,"tool_name":"B","tool_use_id":"t"})"), 400,
       "Json deserialize error: invalid type: null, expected a string at line 1 column 31"},
      {"duplicate key", post("{" + kFour + R"(,"tool_name":"X"})"), 400,
       "Json deserialize error: duplicate field `tool_name` at line 1 column 86"},
      {"128 levels", post("{" + kFour + R"(,"tool_input":)" + std::string(127, '[') + std::string(127, ']') + "}"),
       400, "Json deserialize error: recursion limit exceeded at line 1 column 214"},
      {"127 levels", post("{" + kFour + R"(,"tool_input":)" + std::string(126, '[') + std::string(126, ']') + "}"),
       200, deny},
      {"not JSON", post("hello"), 400, "Json deserialize error: expected value at line 1 column 1"},
  };
  // A running count, because one server takes the whole table and its stored requests add up from
  // case to case.
  std::size_t readable = 0;
  for (const auto& c : cases) {
    // A new capture for each case, in place before the request is sent, so that a line logged for
    // an earlier refusal cannot satisfy this one.
    log::Capture capture;
    auto r = http_exchange(server.port(), c.request);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    if (c.status == 200) {
      ++readable;
      EXPECT_EQ(r->header("content-type"), "application/json") << c.name;
    } else {
      EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8") << c.name;
      // Content type, size and JSON refusals are all expected to log this same debug line. Other
      // entries may stand beside it, so the capture is searched rather than compared whole.
      bool logged = false;
      for (const auto& e : capture.entries())
        logged = logged || (e.level == spdlog::level::debug &&
                            e.text == "Failed to deserialize Json from payload. Request path: /permission");
      EXPECT_TRUE(logged) << c.name;
    }
    // Refused bodies never reach the handler.
    EXPECT_EQ(server.handled(), readable) << c.name;
  }
}

// Puts an unknown key, an empty id, a null pid and a repeated inner key into one body and follows
// them to the handler, where the table above looks at replies and counts.
TEST(PermissionBodyOverHttp, ReadableBodyReachesTheHandlerWhole) {
  PermissionServer server;
  ASSERT_TRUE(server.serving());
  auto r = http_exchange(server.port(),
                         post(R"({"event":"PreToolUse","tool_use_id":"","pid":null,"tool_input":{"b":1,"a":2,"a":3},)"
                              R"("source":"codex","session_id":"s","tool_name":"Bash","cwd":"/w"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Held to the end of the test, because req refers into the vector. handled() locks the same
  // non-recursive mutex, so it must not be called from here on.
  std::lock_guard lk(server.seen->mu);
  ASSERT_EQ(server.seen->requests.size(), 1u);
  const auto& req = server.seen->requests[0];
  EXPECT_EQ(req.source, "codex");
  EXPECT_EQ(req.tool_use_id, "");
  EXPECT_FALSE(req.pid);
  EXPECT_EQ(req.cwd, "/w");
  ASSERT_TRUE(req.tool_input);
  // The later value of a wins and the keys come out sorted, so b:1, a:2, a:3 becomes a:3, b:1.
  EXPECT_EQ(req.tool_input->dump(), R"({"a":3,"b":1})");
}
