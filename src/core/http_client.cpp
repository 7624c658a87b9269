/*
 * Sends HTTP requests through libcurl's multi interface on one worker thread per client and
 * resumes the waiting coroutine on its own executor. send() registers the coroutine's handler
 * under an id, start() prepares a transfer and queues it, and run() drives it until finish() turns
 * the outcome into a response or an error. The id then leads back to the handler, unless its
 * context has ended. A mutex guards the queue and the stop flag; the transfers in progress belong
 * to the worker alone.
 */
#include "core/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/text.h"

namespace nimbet::net {

namespace asio = boost::asio;

namespace {

using Completion = std::function<void(Result<Response>)>;
using Handler = asio::any_completion_handler<void(Result<Response>)>;

// The coroutines waiting on requests of one execution context. A completion is posted to
// the waiter's executor; when the context is destroyed first, its shutdown drops the
// waiting handlers while the context can still take them, and later completions go nowhere.
class Waiters final : public asio::execution_context::service {
 public:
  // Held by shared_ptr because a completion callback can outlive the service: a request may still
  // be running when its context is destroyed.
  struct Shared {
    struct Entry {
      Handler handler;
      asio::any_io_executor work;  // keeps the context's run() going while the request is out
    };
    std::mutex mu;
    bool closed = false;
    uint64_t next = 0;
    std::map<uint64_t, Entry> entries;

    uint64_t add(Handler handler, const asio::any_io_executor& ex) {
      std::lock_guard lk(mu);
      // Ids are not reused, so a late completion cannot reach another request's handler.
      const uint64_t id = next++;
      entries.emplace(id, Entry{std::move(handler), asio::prefer(ex, asio::execution::outstanding_work.tracked)});
      return id;
    }

    void complete(uint64_t id, Result<Response> result) {
      std::lock_guard lk(mu);
      auto it = entries.find(id);
      // No entry means the request was already completed or dropped; the result is then discarded.
      if (closed || it == entries.end()) return;
      // The entry's work count is released only after the post below, so run() does not see a gap
      // without work and return early.
      Entry entry = std::move(it->second);
      entries.erase(it);
      // Posted under the lock, so shutdown cannot come between the check and the post.
      asio::post(entry.work, [h = std::move(entry.handler), r = std::move(result)]() mutable {
        std::move(h)(std::move(r));
      });
    }

    void close() {
      std::map<uint64_t, Entry> dropped;
      {
        std::lock_guard lk(mu);
        closed = true;
        dropped.swap(entries);
      }
      // Destroyed outside the lock: a handler's frames may own objects that finish requests.
    }
  };

  static inline asio::execution_context::id id;

  explicit Waiters(asio::execution_context& ctx) : service(ctx), shared_(std::make_shared<Shared>()) {}
  std::shared_ptr<Shared> shared() const { return shared_; }

 private:
  void shutdown() override { shared_->close(); }
  std::shared_ptr<Shared> shared_;
};

// Shared by all clients: curl's global setup has to happen once, before the first handle is made.
std::once_flag g_curl_init;

// One request with its curl handle and what has arrived so far. curl keeps raw pointers to this
// object and its error buffer, so it lives on the heap behind a unique_ptr and must not move.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  Headers headers;
  std::string body;
  std::optional<std::size_t> max_body;
  bool too_large = false;
  bool skip_error_body = false;
  bool skipped = false;
  Completion done;

  ~Transfer() {
    // The handle goes first, as it still refers to the header list and the error buffer.
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }
};

// Called for each piece of the body; returning less than was offered makes curl stop. With a limit
// of 10 and 8 bytes held, 2 more are taken, while 3 more end the transfer without being stored.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->max_body && t->body.size() + size * n > *t->max_body) {
    t->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  t->body.append(data, size * n);
  return size * n;
}

// curl passes one header line per call, line ending included. As in on_body(), returning 0 stops
// the transfer, and the flag set before it tells finish() why.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // Every status line (a 100 Continue before the final one) starts a new set of headers.
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    return size * n;
  }
  // The blank line ends a set of headers. After an interim 100 the status is not above 299, so the
  // transfer goes on; a 404 stops here with its headers complete. Redirects stop too, since they
  // are not followed.
  if (t->skip_error_body && (line == "\r\n" || line == "\n")) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status > 299) {
      t->skipped = true;
      return 0;  // ends the transfer before the body
    }
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    const auto name = line.substr(0, colon);
    const auto value = text::trim(line.substr(colon + 1));
    // A body announced larger than the caller takes is not started.
    if (t->max_body && text::equals_ascii_ci(name, "content-length")) {
      uint64_t length = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      // Only a value that is a number throughout counts, and a length equal to the limit passes.
      // Without a usable length, the check in on_body() still holds the limit.
      if (ec == std::errc() && end == value.data() + value.size() && length > *t->max_body) {
        t->too_large = true;
        return 0;
      }
    }
    // Repeated names stay as separate entries in order of arrival.
    t->headers.emplace_back(std::string(name), std::string(value));
  }
  return size * n;
}

std::string client_error(const Transfer& t, CURLcode code) {
  // The buffer has the more specific text, but curl does not fill it for every error.
  return t.error[0] ? std::string(t.error) : std::string(curl_easy_strerror(code));
}

}  // namespace

// The worker thread drives `multi`. Other threads reach it just through `queued` and `stopping`
// under `mu`, and through curl_multi_wakeup, which curl allows from any thread.
struct HttpClient::Impl {
  explicit Impl(ClientOptions o) : options(o) {
    std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi = curl_multi_init();
  }

  // The order matters: the flag is set, the worker is woken and joined, and on its way out it
  // fails its active transfers. After that the queue can be read without the lock, and `multi` is
  // released last, with no handle left in it.
  ~Impl() {
    {
      std::lock_guard lk(mu);
      stopping = true;
    }
    if (multi) curl_multi_wakeup(multi);
    if (worker.joinable()) worker.join();
    for (auto& t : queued) t->done(fail("the HTTP client was shut down"));
    if (multi) curl_multi_cleanup(multi);
  }

  // `done` is called once on each path: on the calling thread if preparation fails or the client
  // is stopping, otherwise on the worker or in the destructor.
  void start(Request request, Completion done) {
    auto t = std::make_unique<Transfer>();
    t->done = std::move(done);
    if (auto st = prepare(*t, request); !st) {
      t->done(fail(st.error()));
      return;
    }
    bool queued_now = false;
    {
      std::lock_guard lk(mu);
      // `t` is moved only when it is accepted, so it is still there for the refusal below, which
      // runs outside the lock because `done` is a callback.
      if (!stopping && multi) {
        queued.push_back(std::move(t));
        queued_now = true;
        // The thread starts with the first accepted request, and the lock keeps two callers from
        // both starting it.
        if (!worker.joinable()) worker = std::thread([this] { run(); });
      }
    }
    if (!queued_now) {
      t->done(fail("the HTTP client was shut down"));
      return;
    }
    // Cuts short the worker's poll, which could otherwise wait up to a second. A wakeup sent
    // before the poll begins is not lost: the next poll returns at once.
    curl_multi_wakeup(multi);
  }

  // Sets up the handle from the request. curl copies the strings it is given here, so `r` may go
  // afterwards; the header list is not copied and stays with the transfer.
  Status prepare(Transfer& t, const Request& r) {
    t.easy = curl_easy_init();
    if (!t.easy) return fail("cannot create a transfer");
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which does not work with several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    t.max_body = r.max_body_bytes;
    t.skip_error_body = r.skip_error_body;
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    // Lets run() get from a finished curl handle back to its transfer.
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    // A timeout that is not given leaves curl's default in force.
    if (options.connect_timeout) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(options.connect_timeout->count()));
    if (options.request_timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(options.request_timeout->count()));
    // Both are needed: the transfer fails once its speed stays under the limit for the whole time.
    if (options.low_speed_limit && options.low_speed_time) {
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, *options.low_speed_limit);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, long(options.low_speed_time->count()));
    }

    bool has_content_type = false;
    for (const auto& [name, value] : r.headers) {
      if (text::equals_ascii_ci(name, "content-type")) has_content_type = true;
      t.header_list = curl_slist_append(t.header_list, (name + ": " + value).c_str());
    }
    // A GET with a body takes the other branch, where the body is attached and the method name is
    // set back to GET.
    if (r.method == "GET" && !r.body) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      // A body (empty when none is given) goes as it stands; curl's own form content type
      // is taken out when the caller names none.
      const std::string& body = r.body ? *r.body : std::string();
      // The size must be set before the body is copied: without it curl measures up to the first
      // zero byte and would cut binary data.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
      // Changes only the method word in the request line; the body is still sent as for a POST.
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      if (!has_content_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
    }
    if (t.header_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
    return {};
  }

  // Each round takes in new requests, lets curl work, finishes what is done and then waits.
  // Callbacks run without the lock held.
  void run() {
    // Owns the transfers that curl is working on, keyed by the pointer that CURLINFO_PRIVATE gives
    // back.
    std::map<Transfer*, std::unique_ptr<Transfer>> active;
    while (true) {
      std::vector<std::unique_ptr<Transfer>> incoming;
      {
        std::lock_guard lk(mu);
        if (stopping) break;
        // Taken in one step, so callers wait for the lock no longer than a swap.
        incoming.swap(queued);
      }
      for (auto& t : incoming) {
        if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
          t->done(fail("cannot start the transfer"));
          continue;
        }
        Transfer* key = t.get();
        active.emplace(key, std::move(t));
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* key = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &key);
        // Copied first, because removing the handle makes `msg` invalid.
        const CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi, msg->easy_handle);
        // The node takes over ownership, so the transfer lives through finish() and is destroyed
        // at the end of this round, after its handle has left `multi`.
        auto node = active.extract(key);
        if (node.empty()) continue;
        finish(*node.mapped(), code);
      }
      // Returns on socket activity, a curl timer or a wakeup, and after 1000 ms at the latest.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (auto& [key, t] : active) {
      curl_multi_remove_handle(multi, t->easy);
      t->done(fail("the HTTP client was shut down"));
    }
  }

  // Once a final status has arrived the caller gets a response even if the transfer failed later:
  // status and headers are kept and only the body holds the error.
  static void finish(Transfer& t, CURLcode code) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    // Below 200 no final status line arrived (at most an interim 100 Continue).
    if (status < 200) {
      t.done(fail(code == CURLE_OK ? std::string("no status line in the response") : client_error(t, code)));
      return;
    }
    Response r{.status = int(status), .headers = std::move(t.headers), .body = std::move(t.body)};
    // Our own stops come first, since curl reports them as a mere write error.
    if (t.too_large) r.body = fail(std::string(kBodyTooLarge));
    else if (t.skipped) r.body = fail(std::string(kBodyNotRead));
    else if (code != CURLE_OK) r.body = fail(client_error(t, code));
    t.done(std::move(r));
  }

  ClientOptions options;
  CURLM* multi = nullptr;
  std::mutex mu;
  bool stopping = false;
  std::vector<std::unique_ptr<Transfer>> queued;
  std::thread worker;
};

HttpClient::HttpClient(ClientOptions options) : impl_(std::make_unique<Impl>(options)) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs for deleting it.
HttpClient::~HttpClient() = default;

const ClientOptions& HttpClient::options() const { return impl_->options; }

// The coroutine stays suspended until its handler is posted back, so pointers into its frame hold
// during the start. If the client is destroyed meanwhile, the result is the shutdown error.
asio::awaitable<Result<Response>> HttpClient::send(Request request) {
  auto ex = co_await asio::this_coro::executor;
  auto waiters = asio::use_service<Waiters>(asio::query(ex, asio::execution::context)).shared();
  // The initiation holds only pointers into this frame: g++ 12 may destroy the by-value
  // arguments of the initiating coroutine twice, which is harmless only for plain pointers.
  auto initiation = [impl = impl_.get(), waiters = &waiters, ex = &ex, request = &request](auto handler) {
    // Registered before the start, because start() may call back at once when preparation fails;
    // the entry must exist by then.
    const uint64_t id = (*waiters)->add(Handler(std::move(handler)), *ex);
    impl->start(std::move(*request),
                [shared = *waiters, id](Result<Response> r) { shared->complete(id, std::move(r)); });
  };
  auto result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Response>)>(initiation, asio::use_awaitable);
  co_return result;
}

// The views point at string literals and stay valid; a status not listed gives an empty one.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// 404 gives "404 Not Found"; 299, which has no phrase, gives "299 <unknown status code>".
std::string status_text(int status) {
  const auto phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

// Names compare without regard to ASCII case, and the first match wins when a header is repeated.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (text::equals_ascii_ci(n, name)) return v;
  }
  return std::nullopt;
}

}  // namespace nimbet::net
