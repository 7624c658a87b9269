// The local HTTP/1.1 server (127.0.0.1:7337) and its route table.
//
// The server runs on its own thread: it binds (30 attempts, 2 s apart; then one
// `server:toast` and no further attempt) and then serves on its own io_context with one
// worker thread per processor. Subsystems register their routes in a RouteTable before the
// server starts. Handlers are coroutines, so a request that waits (a permission decision)
// holds no thread.
//
// Before any route runs, a request must carry a Host header naming the loopback host
// (127.0.0.1, localhost or [::1], any port): anything else is refused with 403, which keeps
// web pages from reaching these routes through DNS rebinding. Then: unknown path 404, known
// path with another method 405, and for POST routes the JSON body rules of json_body.h.
// Every reply carries a Content-Length; a request that says "Connection: close" (or an
// HTTP/1.0 request without keep-alive) gets its reply and then the connection is closed.
//
// Idle and slow clients cannot hold descriptors for long: a connection silent for
// `idle_limit` (before its first request or between requests) is closed, and a request's
// head and body must arrive within `request_limit` of its first byte; either way without a
// reply. A handler's own wait is not limited. When accept finds no free descriptor, the
// server pauses accepting briefly and closes the longest-idle connection still waiting for
// a request head, so ordinary requests keep being served.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/event_sink.h"
#include "http/json_body.h"

namespace nimbet::http {

enum class Method { Get, Post };
std::string_view method_name(Method m);

// A handler call with its request already read.
using Call = std::function<boost::asio::awaitable<Reply>()>;

struct RouteOptions {
  // For requests that say "Connection: close": when the client hangs up before the reply,
  // the handler is cancelled (its pending wait ends with operation_aborted) and nothing is
  // answered.
  bool cancel_on_hangup = false;
};

struct Route {
  Method method = Method::Get;
  std::string path;
  bool json_body = false;  // POST routes: the body rules of json_body.h apply
  RouteOptions options;
  // Reads the body (empty for GET) into the route's record and binds the handler to it,
  // or returns the reader's error text ("... at line L column C").
  std::function<Result<Call>(std::string body)> bind;
};

class RouteTable {
 public:
  void add_get(std::string path, std::function<boost::asio::awaitable<Reply>()> handler, RouteOptions options = {});

  // A POST route whose body is read by `read` (a strict record reader).
  template <class T>
  void add_post_json(std::string path, std::function<Result<T>(std::string_view)> read,
                     std::function<boost::asio::awaitable<Reply>(T)> handler, RouteOptions options = {}) {
    Route r;
    r.method = Method::Post;
    r.path = std::move(path);
    r.json_body = true;
    r.options = options;
    r.bind = [read = std::move(read), handler = std::move(handler)](std::string body) -> Result<Call> {
      Result<T> value = read(body);
      if (!value) return fail(std::move(value.error()));
      auto held = std::make_shared<T>(std::move(*value));
      return Call([handler, held] { return handler(std::move(*held)); });
    };
    add(std::move(r));
  }

  // A route already built (tests, special bodies). A second route with the same method
  // and path replaces nothing and is ignored.
  void add(Route route);

  enum class Match { Found, UnknownPath, WrongMethod };
  struct Lookup {
    Match match = Match::UnknownPath;
    const Route* route = nullptr;
    std::vector<Method> allowed;  // the methods of the path, for 405
  };
  // Exact match of the path (the query string is not part of it).
  Lookup find(Method method, std::string_view path) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// True when the Host header names the loopback host: "127.0.0.1", "localhost" (ASCII case
// ignored) or "[::1]", each with or without ":port".
bool host_header_allowed(std::optional<std::string_view> host);

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 7337;  // 0: any free port (tests)
  unsigned workers = 0;  // 0: one per processor, two when the count cannot be read
  unsigned bind_attempts = 30;
  std::chrono::milliseconds bind_pause{2000};
  // Waits between bind attempts; empty: a wait that stop() ends early.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds idle_limit{30000};
  std::chrono::milliseconds request_limit{30000};
  // How long accepting pauses after it ran out of descriptors.
  std::chrono::milliseconds accept_pause{10};
};

class HttpServer {
 public:
  enum class Phase { Idle, Binding, Serving, GaveUp, Stopped };

  // `events` carries the `server:toast` of a failed start; it must outlive the server.
  HttpServer(ServerOptions options, std::shared_ptr<const RouteTable> routes, EventSink& events);
  ~HttpServer();  // stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts the server thread and returns at once. Throws std::system_error when the thread
  // cannot be created ("failed to spawn thread").
  void start();
  // Ends serving (or the bind attempts) and joins every thread. Idempotent.
  void stop();

  // Waits until the server serves (true) or gave up or stopped (false), at most `limit`.
  bool wait_serving(std::chrono::milliseconds limit);
  Phase phase() const;
  // The port bound, once serving.
  uint16_t port() const { return bound_port_.load(); }

 private:
  struct Impl;
  void thread_main();
  void set_phase(Phase p);
  void default_sleep(std::chrono::milliseconds d);

  ServerOptions options_;
  std::shared_ptr<const RouteTable> routes_;
  EventSink& events_;
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Phase phase_ = Phase::Idle;
  bool stopping_ = false;
  std::atomic<uint16_t> bound_port_{0};
};

}  // namespace nimbet::http
