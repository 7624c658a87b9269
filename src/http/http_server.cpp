/*
 * Runs a local HTTP server on threads of its own. start() spawns thread_main, which binds with
 * retries and then runs one thread per io_context; accept_loop on the first context spreads the
 * connections over them. For each request serve_requests reads the head, refuses or routes it,
 * reads the body, binds a Call and writes its Reply, and it loops while the connection is kept
 * alive. The route table must be complete before the server gets it, since lookups return pointers
 * into it and take no lock.
 */
#include "http/http_server.h"

#include <unistd.h>

#include <list>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"

namespace nimbet::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr auto kDrainTimeout = std::chrono::seconds(2);
constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;
constexpr int kListenBacklog = 1024;

std::shared_ptr<spdlog::logger> server_log() { return log::get("app_lib::http_server"); }

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::optional<Method> method_of(bhttp::verb v) {
  switch (v) {
    case bhttp::verb::get:
      return Method::Get;
    case bhttp::verb::post:
      return Method::Post;
    default:
      return std::nullopt;
  }
}

// What the connection loop needs of a request head, copied before the parser moves on.
struct Head {
  Method method = Method::Get;
  bool known_method = false;
  std::string path;
  unsigned version = 11;
  bool keep_alive = true;
  bool expects_continue = false;
  bool has_body = false;
  std::optional<std::string> host;
  bool host_repeated = false;
  BodyHead body;
};

template <class Parser>
Head read_head(const Parser& p) {
  const auto& req = p.get();
  Head h;
  if (auto m = method_of(req.method())) {
    h.method = *m;
    h.known_method = true;
  }
  h.path = std::string(path_of(req.target()));
  h.version = req.version();
  h.keep_alive = req.keep_alive();
  // A parser that is done after the head expects no body: neither a length above zero nor chunked
  // coding was announced.
  h.has_body = !p.is_done();
  if (auto it = req.find(bhttp::field::expect); it != req.end()) {
    h.expects_continue = text::equals_ascii_ci(text::trim(it->value()), "100-continue");
  }
  const auto hosts = req.count(bhttp::field::host);
  // Looking up a repeated Host would give just one of its values, so repetition is flagged and
  // `host` left empty; serve_requests refuses both cases.
  h.host_repeated = hosts > 1;
  if (hosts == 1) h.host = std::string(req[bhttp::field::host]);
  if (auto it = req.find(bhttp::field::content_type); it != req.end()) h.body.content_type = std::string(it->value());
  if (auto len = p.content_length()) h.body.content_length = *len;
  return h;
}

asio::awaitable<void> write_reply(beast::tcp_stream& stream, const Reply& reply, unsigned version, bool keep_alive,
                                  std::string_view allow = {}) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), version};
  if (!reply.content_type.empty()) res.set(bhttp::field::content_type, reply.content_type);
  if (!allow.empty()) res.set(bhttp::field::allow, allow);
  res.body() = reply.body;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  // prepare_payload leaves out the length of an empty body on some statuses; clients
  // that read by length still get one.
  if (res.find(bhttp::field::content_length) == res.end()) res.content_length(res.body().size());
  stream.expires_after(kWriteTimeout);
  // The error is dropped: after a failed write the caller's next read or its close meets the
  // broken connection.
  co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
}

// Closes our side after the reply. When the request body was left unread, the rest of it
// is read and dropped first (bounded), so the client reads the reply instead of a reset.
asio::awaitable<void> close_after_reply(beast::tcp_stream& stream, bool drain) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (drain && !ec) {
    std::array<char, 16384> scratch;
    std::size_t dropped = 0;
    // Set once before the loop, so the two seconds cover the whole drain and a client that
    // trickles bytes cannot prolong it.
    stream.expires_after(kDrainTimeout);
    // The limit is tested before each read, so the last one can pass it: with 4194303 bytes
    // dropped, up to 16384 more may follow.
    while (dropped < kDrainLimit) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      dropped += n;
    }
  }
  stream.socket().close(ec);
}

// Completes when the client closes its side or the connection fails; data is dropped.
asio::awaitable<void> watch_hangup(tcp::socket& socket) {
  std::array<char, 512> scratch;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// `call` and `path` are taken by value so that the coroutine frame owns them while the handler
// runs. A standard exception from the handler becomes a logged 500 instead of ending the
// connection's coroutine.
asio::awaitable<Reply> run_call(Call call, std::string path) {
  try {
    co_return co_await call();
  } catch (const boost::system::system_error& e) {
    // A cancelled wait reports this error, as when watch_hangup finishes first in serve_requests.
    // It is passed on, not logged as a handler's failure.
    if (e.code() == asio::error::operation_aborted) throw;
    server_log()->error("handler of {} failed: {}", path, e.what());
  } catch (const std::exception& e) {
    server_log()->error("handler of {} failed: {}", path, e.what());
  }
  co_return text_reply(500, "Internal Server Error");
}

std::string allow_text(const std::vector<Method>& methods) {
  std::string out;
  for (Method m : methods) {
    if (!out.empty()) out += ", ";
    out += method_name(m);
  }
  return out;
}

// One accepted connection. The registry sees it while it waits for a request head, so that
// a server out of descriptors can close the longest-idle one.
struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  // Guarded by the registry's mutex.
  bool waiting_head = true;
  std::chrono::steady_clock::time_point quiet_since = std::chrono::steady_clock::now();
  std::list<std::weak_ptr<Conn>>::iterator slot;
};

class Connections {
 public:
  void add(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu_);
    c->slot = list_.insert(list_.end(), c);
  }
  void remove(Conn& c) {
    std::lock_guard lk(mu_);
    // end() marks a connection that is no longer listed. close_longest_idle may have taken it out
    // already, and erasing it a second time would be undefined.
    if (c.slot != list_.end()) list_.erase(c.slot);
    c.slot = list_.end();
  }
  // The time is stamped on entering the wait, so idleness is counted from the end of the previous
  // request. Once the flag is cleared, close_longest_idle passes the connection over.
  void set_waiting_head(Conn& c, bool waiting) {
    std::lock_guard lk(mu_);
    c.waiting_head = waiting;
    if (waiting) c.quiet_since = std::chrono::steady_clock::now();
  }
  // Closes (on its own executor) the connection that has waited longest for a request head;
  // false when there is none.
  bool close_longest_idle() {
    std::shared_ptr<Conn> victim;
    {
      std::lock_guard lk(mu_);
      auto best = list_.end();
      for (auto it = list_.begin(); it != list_.end(); ++it) {
        auto c = it->lock();
        if (!c || !c->waiting_head) continue;
        if (!victim || c->quiet_since < victim->quiet_since) {
          victim = std::move(c);
          best = it;
        }
      }
      if (!victim) return false;
      list_.erase(best);
      victim->slot = list_.end();
    }
    auto exec = victim->stream.get_executor();
    // A stream must not be used from two threads at once, so the close is posted to the context
    // that serves the victim, and the captured pointer keeps it alive until then. Its pending read
    // fails and serve_requests returns.
    asio::post(exec, [victim] { victim->stream.close(); });
    return true;
  }

 private:
  std::mutex mu_;
  std::list<std::weak_ptr<Conn>> list_;
};

struct Limits {
  std::chrono::milliseconds idle;
  std::chrono::milliseconds request;
};

// Waits for the first byte of the next request (unless the buffer holds one already) within
// the idle limit; false when the connection ended or stayed silent.
asio::awaitable<bool> await_request_start(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                          std::chrono::milliseconds idle) {
  // Bytes that arrived together with the previous request already start the next one; waiting for
  // the socket here could stall on a request that is fully received.
  if (buffer.size() > 0) co_return true;
  stream.expires_after(idle);
  auto space = buffer.prepare(4096);
  auto [ec, n] = co_await stream.async_read_some(space, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  buffer.commit(n);
  co_return true;
}

asio::awaitable<void> serve_requests(Conn& conn, Connections& registry, const RouteTable& routes, Limits limits);

// Holds the connection, registry and routes for the coroutine's life, so the plain references in
// serve_requests stay valid. Leave takes the connection off the registry however the coroutine
// ends.
asio::awaitable<void> serve_connection(std::shared_ptr<Conn> conn, std::shared_ptr<Connections> registry,
                                       std::shared_ptr<const RouteTable> routes, Limits limits) {
  registry->add(conn);
  struct Leave {
    Connections& registry;
    Conn& conn;
    ~Leave() { registry.remove(conn); }
  } leave{*registry, *conn};
  co_await serve_requests(*conn, *registry, *routes, limits);
}

asio::awaitable<void> serve_requests(Conn& conn, Connections& registry, const RouteTable& routes_ref, Limits limits) {
  using namespace asio::experimental::awaitable_operators;
  beast::tcp_stream& stream = conn.stream;
  const RouteTable* routes = &routes_ref;
  beast::flat_buffer buffer;
  for (;;) {
    registry.set_waiting_head(conn, true);
    if (!co_await await_request_start(stream, buffer, limits.idle)) co_return;
    // Head and body must both arrive by this time; the handler's own wait is not counted.
    const auto deadline = std::chrono::steady_clock::now() + limits.request;
    bhttp::request_parser<bhttp::empty_body> hp;
    hp.body_limit(boost::none);  // the body rules decide, after the head was read
    stream.expires_at(deadline);
    auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, hp, asio::as_tuple(asio::use_awaitable));
    registry.set_waiting_head(conn, false);
    if (hec) {
      if (hec == bhttp::error::end_of_stream || hec == asio::error::eof || hec == beast::error::timeout ||
          hec == asio::error::connection_reset || hec == asio::error::operation_aborted) {
        co_return;
      }
      // The head was not understood, so version 1.1 is assumed for the reply. The connection is
      // closed because the start of a next request cannot be found.
      co_await write_reply(stream, text_reply(400, "Bad Request"), 11, false);
      co_await close_after_reply(stream, true);
      co_return;
    }
    Head head = read_head(hp);

    // Refusals before routing and before any body byte is read.
    std::optional<Reply> refusal;
    std::string allow;
    const Route* route = nullptr;
    if (head.host_repeated || !host_header_allowed(head.host)) {
      refusal = text_reply(403, "Forbidden: this server answers only requests addressed to the loopback host");
    } else {
      // A method other than GET or POST is looked up as GET just to learn whether the path exists:
      // PUT gets 405 on a known path and 404 on an unknown one.
      auto found = routes->find(head.known_method ? head.method : Method::Get, head.path);
      if (!head.known_method && found.match == RouteTable::Match::Found) found.match = RouteTable::Match::WrongMethod;
      if (found.match == RouteTable::Match::UnknownPath) {
        refusal = empty_reply(404);
      } else if (found.match == RouteTable::Match::WrongMethod) {
        refusal = empty_reply(405);
        allow = allow_text(found.allowed);
      } else {
        route = found.route;
        if (route->json_body) {
          if (auto r = refuse_json_head(head.body)) {
            log_body_refusal(head.path);
            refusal = std::move(r);
          }
        }
      }
    }
    if (refusal) {
      // An unread body would be taken for the head of the next request, so the connection is kept
      // only when no body was announced.
      const bool keep = head.keep_alive && !head.has_body;
      co_await write_reply(stream, *refusal, head.version, keep, allow);
      if (!keep) {
        co_await close_after_reply(stream, head.has_body);
        co_return;
      }
      continue;
    }

    // The body: read whole within the limit (GET routes read and drop it).
    std::string body;
    if (head.has_body) {
      // The client may hold its body back until it sees 100 Continue, so this is sent after the
      // checks on the head have passed. HTTP/1.0 has no interim replies.
      if (head.expects_continue && head.version >= 11) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, head.version};
        stream.expires_after(kWriteTimeout);
        auto [cec, cn] = co_await bhttp::async_write(stream, cont, asio::as_tuple(asio::use_awaitable));
        if (cec) co_return;
      }
      // The new parser takes over the parsed head and goes on with the body, using up what
      // `buffer` already holds first.
      bhttp::request_parser<bhttp::string_body> bp(std::move(hp));
      bp.body_limit(kJsonBodyLimit);
      // The write above may have set its own timeout, so the deadline fixed before the head is put
      // back: with a limit of 10 seconds and 4 spent on the head, the body has 6.
      stream.expires_at(deadline);
      auto [bec, bn] = co_await bhttp::async_read(stream, buffer, bp, asio::as_tuple(asio::use_awaitable));
      // On a timeout Beast has already closed the socket, so no reply could be sent.
      if (bec == beast::error::timeout) co_return;
      if (bec) {
        Reply r = bec == bhttp::error::body_limit ? refuse_body_overflow() : refuse_body_read_error(bec.message());
        if (route->json_body) log_body_refusal(head.path);
        co_await write_reply(stream, r, head.version, false);
        co_await close_after_reply(stream, bec == bhttp::error::body_limit);
        co_return;
      }
      body = std::move(bp.get().body());
    }

    Reply reply;
    bool answered = true;
    // A route without json_body gets an empty string: its body was read to keep the connection in
    // step and is dropped here. When bind fails there is no Call, so the handler does not run.
    auto call = route->bind(route->json_body ? std::move(body) : std::string());
    if (!call) {
      log_body_refusal(head.path);
      reply = refuse_json_parse(call.error());
    } else if (route->options.cancel_on_hangup && !head.keep_alive) {
      stream.expires_never();
      auto result = co_await (run_call(std::move(*call), head.path) || watch_hangup(stream.socket()));
      if (result.index() == 0) {
        reply = std::move(std::get<0>(result));
      } else {
        answered = false;
      }
    } else {
      stream.expires_never();
      reply = co_await run_call(std::move(*call), head.path);
    }
    if (!answered) {
      beast::error_code ec;
      stream.socket().close(ec);
      co_return;
    }
    co_await write_reply(stream, reply, head.version, head.keep_alive);
    if (!head.keep_alive) {
      co_await close_after_reply(stream, false);
      co_return;
    }
  }
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// The same connection, registered with another context instead.
tcp::socket move_to(tcp::socket socket, asio::io_context& context, boost::system::error_code& ec) {
  const auto protocol = socket.local_endpoint(ec).protocol();
  tcp::socket moved(context);
  if (ec) return moved;
  // A socket is registered with its context's reactor, so the descriptor is released there before
  // the other context takes it. In between no object owns it, and a failed assign must close it by
  // hand or it would leak.
  const auto fd = socket.release(ec);
  if (!ec) moved.assign(protocol, fd, ec);
  if (ec && fd >= 0 && !moved.is_open()) ::close(fd);
  return moved;
}

// Each worker's context is run by one thread, so a request's steps never cross threads.
// When connections come one at a time, a connection stays on the accepting thread (the
// first worker) if that thread serves no other: one thread wakes per connection, not two.
// Under load, connections already queued are taken without waiting and handed round-robin
// to the other workers, so the accepting thread keeps accepting.
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::vector<asio::io_context*> workers,
                                  std::shared_ptr<const RouteTable> routes, Limits limits,
                                  std::chrono::milliseconds pause_after_exhaustion) {
  constexpr unsigned kQueuedBatch = 16;  // then the accepting thread lets its own connections run
  auto exec = acceptor.get_executor();
  // Counts the turns: with four workers, other_worker gives 1, 2, 3 and 1 again for 0 to 3. It
  // divides by the number of other workers, so it may be called only when there are at least two
  // workers.
  std::size_t next = 0;
  auto registry = std::make_shared<Connections>();
  // Connections alive on the accepting context; only its thread touches the count.
  auto local = std::make_shared<std::size_t>(0);
  // The next of the other workers in turn; a failed try does not use up a turn.
  const auto other_worker = [&] { return 1 + next % (workers.size() - 1); };
  boost::system::error_code ignored;
  acceptor.non_blocking(true, ignored);
  unsigned queued_taken = 0;
  // One warning per burst of failures, and one line when accepting works again.
  uint64_t burst_failures = 0;
  uint64_t burst_closed = 0;
  for (;;) {
    std::size_t chosen = 0;
    std::optional<tcp::socket> socket;
    boost::system::error_code ec;
    bool accepted = false;
    if (workers.size() > 1 && queued_taken < kQueuedBatch && acceptor.non_blocking()) {
      // No wait here, so the count cannot change before the connection is in hand.
      chosen = *local == 0 ? 0 : other_worker();
      socket.emplace(*workers[chosen]);
      acceptor.accept(*socket, ec);
      // An empty queue is no failure; it leads to the waiting accept below. Other errors count as
      // accepted here so that they reach the error handling with `ec` set.
      accepted = ec != asio::error::would_block && ec != asio::error::try_again;
    }
    if (accepted) {
      ++queued_taken;
      if (chosen != 0) ++next;
    } else {
      queued_taken = 0;
      // Accepted on the accepting context; which worker serves it is decided once it is in
      // hand. Deciding before the wait would find the previous connection still counted and
      // send every connection of a calm stream to a thread that must be woken for it.
      socket.emplace(*workers[0]);
      std::tie(ec) = co_await acceptor.async_accept(*socket, asio::as_tuple(asio::use_awaitable));
      chosen = 0;
      if (!ec && workers.size() > 1 && *local > 0) {
        chosen = other_worker();
        ++next;
        socket = move_to(std::move(*socket), *workers[chosen], ec);
      }
    }
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (burst_failures++ == 0) server_log()->warn("HTTP server accept failed: {}", ec.message());
      auto pause = std::chrono::milliseconds(100);
      if (out_of_descriptors(ec)) {
        pause = pause_after_exhaustion;
        if (registry->close_longest_idle()) ++burst_closed;
      }
      // Without a free descriptor the client stays queued and an immediate retry would fail again,
      // so the loop pauses instead of spinning. Meanwhile a closed idle connection can give its
      // descriptor back.
      asio::steady_timer timer(exec, pause);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (burst_failures > 0) {
      server_log()->warn("HTTP server accepts again after {} failed accepts; closed {} idle connections",
                         burst_failures, burst_closed);
      burst_failures = 0;
      burst_closed = 0;
    }
    auto conn = std::make_shared<Conn>(std::move(*socket));
    if (chosen == 0) {
      ++*local;
      asio::co_spawn(*workers[0], serve_connection(std::move(conn), registry, routes, limits),
                     [local](std::exception_ptr) { --*local; });
    } else {
      asio::co_spawn(*workers[chosen], serve_connection(std::move(conn), registry, routes, limits), asio::detached);
    }
  }
}

}  // namespace

std::string_view method_name(Method m) { return m == Method::Get ? "GET" : "POST"; }

void RouteTable::add_get(std::string path, std::function<asio::awaitable<Reply>()> handler, RouteOptions options) {
  Route r;
  r.method = Method::Get;
  r.path = std::move(path);
  r.options = options;
  r.bind = [handler = std::move(handler)](std::string) -> Result<Call> { return Call(handler); };
  add(std::move(r));
}

void RouteTable::add(Route route) {
  // The first registration of a method and path wins; a later one is dropped without notice.
  for (const auto& r : routes_) {
    if (r.method == route.method && r.path == route.path) return;
  }
  routes_.push_back(std::move(route));
}

// The route in the result points into routes_, so adding a route later could leave it dangling.
// `allowed` matters when the method does not fit: for a path registered with POST alone, a GET
// lookup returns WrongMethod and a list holding POST.
RouteTable::Lookup RouteTable::find(Method method, std::string_view path) const {
  Lookup out;
  for (const auto& r : routes_) {
    if (r.path != path) continue;
    if (r.method == method) {
      out.match = Match::Found;
      out.route = &r;
      return out;
    }
    out.match = Match::WrongMethod;
    out.allowed.push_back(r.method);
  }
  return out;
}

// Splits the name from an optional port and accepts loopback names. "localhost:7337" gives
// "localhost" and "7337"; "[::1]:7337" is split after the bracket, because the address itself
// contains colons. A bare "::1" splits at its first colon into an empty name and the port ":1",
// and is refused.
bool host_header_allowed(std::optional<std::string_view> host) {
  if (!host) return false;
  std::string_view h = text::trim(*host);
  std::string_view name;
  std::string_view port;
  if (!h.empty() && h.front() == '[') {
    const auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    name = h.substr(0, close + 1);
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    const auto colon = h.find(':');
    name = h.substr(0, colon);
    if (colon != std::string_view::npos) port = h.substr(colon + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  if (port.size() > 5) return false;
  return name == "127.0.0.1" || name == "[::1]" || text::equals_ascii_ci(name, "localhost");
}

struct HttpServer::Impl {
  explicit Impl(unsigned workers) {
    // The hint 1 tells Asio that one thread runs the context. Other threads may still post to it
    // or stop it, as close_longest_idle and stop() do.
    for (unsigned i = 0; i < workers; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  }
  void stop() {
    for (auto& c : contexts) c->stop();
  }
  // One per worker thread; the first also runs the acceptor.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
};

namespace {

unsigned worker_count(unsigned configured) {
  // hardware_concurrency may return 0 when the number is not known; two workers are used then.
  if (configured == 0) configured = std::thread::hardware_concurrency();
  return configured == 0 ? 2 : configured;
}

}  // namespace

HttpServer::HttpServer(ServerOptions options, std::shared_ptr<const RouteTable> routes, EventSink& events)
    : options_(std::move(options)),
      routes_(std::move(routes)),
      events_(events),
      impl_(std::make_shared<Impl>(worker_count(options_.workers))) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
  std::lock_guard lk(mu_);
  // A second call does nothing, nor does one after stop(). thread_ stays joinable after its
  // function has returned, so a server that gave up is not started again.
  if (thread_.joinable() || stopping_) return;
  try {
    thread_ = std::thread([this] { thread_main(); });
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "failed to spawn thread");
  }
}

// The flag is set under the mutex so that a thread about to wait on cv_ cannot miss it. A context
// stopped before run() makes run() return at once, so a stop during binding is not lost. On the
// server's own thread the join is skipped, as it would wait for itself.
void HttpServer::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  impl_->stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool HttpServer::wait_serving(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // GaveUp and Stopped end the wait as well, so a caller does not sit out the limit after a failed
  // bind; the result is then false, as on a timeout.
  cv_.wait_for(lk, limit, [&] { return phase_ == Phase::Serving || phase_ == Phase::GaveUp || phase_ == Phase::Stopped; });
  return phase_ == Phase::Serving;
}

HttpServer::Phase HttpServer::phase() const {
  std::lock_guard lk(mu_);
  return phase_;
}

void HttpServer::set_phase(Phase p) {
  {
    std::lock_guard lk(mu_);
    phase_ = p;
  }
  cv_.notify_all();
}

void HttpServer::default_sleep(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // Waits on stopping_ so that stop() cuts short a pause between bind attempts.
  cv_.wait_for(lk, d, [&] { return stopping_; });
}

void HttpServer::thread_main() {
  auto log = server_log();
  const std::string addr = fmt::format("{}:{}", options_.host, options_.port);
  log->info("Starting HTTP server on {}", addr);
  set_phase(Phase::Binding);

  auto stopping = [&] {
    std::lock_guard lk(mu_);
    return stopping_;
  };
  const unsigned attempts = std::max(1u, options_.bind_attempts);
  tcp::acceptor acceptor(*impl_->contexts.front());
  bool bound = false;
  for (unsigned attempt = 1; attempt <= attempts; ++attempt) {
    if (stopping()) {
      set_phase(Phase::Stopped);
      return;
    }
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(options_.host, ec);
    if (!ec) {
      const tcp::endpoint ep(address, options_.port);
      acceptor.open(ep.protocol(), ec);
      if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) acceptor.bind(ep, ec);
      if (!ec) acceptor.listen(kListenBacklog, ec);
    }
    if (!ec) {
      bound = true;
      break;
    }
    boost::system::error_code ignored;
    // open() fails on an acceptor that is already open, so it is closed before the next attempt.
    acceptor.close(ignored);
    log->error("HTTP server bind {} 失败（第 {}/{} 次）: {} — 2s 后重试", addr, attempt, attempts, ec.message());
    if (options_.sleep) {
      options_.sleep(options_.bind_pause);
    } else {
      default_sleep(options_.bind_pause);
    }
  }
  if (!bound) {
    if (stopping()) {
      set_phase(Phase::Stopped);
      return;
    }
    log->error("HTTP server 重试 {} 次仍无法绑定 {} — hook 事件无法接收（端口被长期占用？）", attempts, addr);
    nlohmann::ordered_json toast;
    toast["description"] =
        "本地端口 7337 被占用，无法接收编辑器的 hook 事件。可能有上一个 Nimbet "
        "实例没退干净——请退出后重新打开；若仍不行，重启电脑即可恢复。";
    toast["msg"] = "助手未能启动";
    toast["tone"] = "error";
    // An exception that leaves a thread's function ends the process, so one from the sink is
    // swallowed and GaveUp is still reported.
    try {
      events_.emit("server:toast", toast);
    } catch (...) {
    }
    set_phase(Phase::GaveUp);
    return;
  }

  boost::system::error_code ec;
  // Read back from the socket, because with port 0 the system picks the port.
  bound_port_ = acceptor.local_endpoint(ec).port();
  log->info("HTTP server bound on {}", addr);
  const Limits limits{options_.idle_limit, options_.request_limit};
  std::vector<asio::io_context*> contexts;
  // run() returns when its context has no work, and a worker without connections has none; the
  // guards keep the threads waiting until the contexts are stopped.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  for (auto& c : impl_->contexts) {
    contexts.push_back(c.get());
    keep_running.push_back(asio::make_work_guard(*c));
  }
  asio::co_spawn(*contexts.front(), accept_loop(std::move(acceptor), contexts, routes_, limits, options_.accept_pause),
                 asio::detached);

  std::vector<std::thread> pool;
  // Serving can be announced before the threads exist: the socket is listening, so the system
  // queues early clients until accept_loop runs.
  set_phase(Phase::Serving);
  try {
    for (auto* c : contexts) {
      pool.emplace_back([c, log] {
        try {
          c->run();
        } catch (const std::exception& e) {
          log->error("HTTP server exited with error: {}", e.what());
        }
      });
    }
  } catch (const std::system_error& e) {
    log->error("HTTP server exited with error: {}", e.what());
    // When a thread cannot be created, the contexts are stopped so that those already started
    // return and can be joined; destroying a joinable std::thread would end the process.
    impl_->stop();
  }
  for (auto& t : pool) t.join();
  set_phase(Phase::Stopped);
}

}  // namespace nimbet::http
