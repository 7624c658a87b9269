/*
 * Sends one JSON value by HTTP POST and turns the answer into a JSON value or an error text.
 * http_post runs the steps in order: split the URL, resolve the host, connect to the first address
 * that accepts, send the request, read until the server closes, and interpret the bytes. A failing
 * step ends the call with its own text. The timeout applies to each connection attempt and, as a
 * socket option, to each send and receive. No state is kept between calls.
 */
#include "bin/nimbet_hook/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/text.h"
#include "core/unique_fd.h"
#include "core/utf8.h"

namespace nimbet::hook {

namespace {

std::string os_error(int e) { return std::strerror(e); }

using Fd = UniqueFd;

// Rounds up, so a remaining 0.4 ms becomes 1 and not 0, which would make poll return at once and
// report a timeout too early. The cap is the largest int, because poll takes its timeout as one.
int timeout_ms(Timeout t) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t).count();
  if (ms > 0x7fffffff) ms = 0x7fffffff;
  return static_cast<int>(ms);
}

// Connects without blocking so that the wait can be limited with poll, then makes the socket
// blocking again for send_all and receive_all. On success the caller owns the returned descriptor
// and must close it.
Result<int> connect_one(const SocketAddress& a, Timeout timeout) {
  if (timeout <= Timeout::zero()) return fail("cannot set a 0 duration timeout");
  Fd fd(::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail(os_error(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect; any other error is final.
    if (errno != EINPROGRESS) return fail(os_error(errno));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The time left is worked out anew on each pass, so a poll interrupted by a signal does not
      // extend the deadline.
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= Timeout::zero()) return fail("connection timed out");
      pollfd p{fd.get(), POLLOUT, 0};
      const int n = ::poll(&p, 1, timeout_ms(left));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(os_error(errno));
      if (n == 0) return fail("connection timed out");
      // A writable socket means only that the attempt has ended. SO_ERROR tells whether it
      // succeeded or, for example, was refused.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(os_error(errno));
      if (err != 0) return fail(os_error(err));
      break;
    }
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  // Splits the timeout into whole seconds and microseconds. Rounding up keeps a tiny timeout from
  // becoming zero, which the socket options take as no limit.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(secs.count());
  tv.tv_usec = static_cast<suseconds_t>(std::chrono::ceil<std::chrono::microseconds>(timeout - secs).count());
  // A remainder just above 999,999 microseconds rounds up to 1,000,000, which is out of range for
  // tv_usec, so it is carried into the seconds.
  if (tv.tv_usec >= 1'000'000) {
    ++tv.tv_sec;
    tv.tv_usec -= 1'000'000;
  }
  // A failure to set either timeout is ignored.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd.release();
}

// send may take only part of the data, so the loop goes on from the first unsent byte.
// MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
Status send_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // On a blocking socket these codes mean that SO_SNDTIMEO ran out, not that a retry is due.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("send timed out");
      return fail(os_error(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The end of the reply is the server closing the connection, which the request asks for with
// "Connection: close"; Content-Length is not consulted. If an error comes first, the bytes read so
// far are dropped.
Result<std::string> receive_all(int fd) {
  std::string reply;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("receive timed out");
      return fail(os_error(errno));
    }
    if (n == 0) return reply;
    reply.append(buf, static_cast<std::size_t>(n));
  }
}

// Tokens separated by runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, len = 0, start = std::string_view::npos;
  while (i < s.size()) {
    auto cp = utf8::decode(s, i, len);
    const bool ws = cp && utf8::is_white_space(*cp);
    if (ws && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!ws && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace

Result<HttpTarget> parse_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return fail("only http:// URLs are supported");
  std::string_view rest = url.substr(kScheme.size());
  HttpTarget t;
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // The last colon is taken, so "[::1]:7337" splits before the port and the host keeps its
  // brackets for resolve_host to strip.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    t.host = std::string(authority);
    t.port = 80;
  } else {
    t.host = std::string(authority.substr(0, colon));
    // The limit of 65535 is what makes the cast to 16 bits lossless.
    auto port = parse_unsigned(authority.substr(colon + 1), 10, 65535);
    if (!port) return fail(port.error());
    t.port = static_cast<uint16_t>(*port);
  }
  return t;
}

Result<std::vector<SocketAddress>> resolve_host(const std::string& host, uint16_t port) {
  // "[::1]" names an IPv6 literal; the brackets are URL syntax, not part of the address.
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  SocketAddress a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  if (::inet_pton(AF_INET, name.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.length = sizeof(sockaddr_in);
    return std::vector<SocketAddress>{a};
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET6, name.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.length = sizeof(sockaddr_in6);
    return std::vector<SocketAddress>{a};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for stream sockets only keeps the resolver from listing the same address once per
  // socket type. The service is already a number, so AI_NUMERICSERV skips the lookup of service
  // names.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // For EAI_SYSTEM the real cause is in errno, which must be read before another call changes
    // it.
    const std::string why = rc == EAI_SYSTEM ? os_error(errno) : std::string(::gai_strerror(rc));
    return fail("failed to lookup address information: " + why);
  }
  std::vector<SocketAddress> out;
  for (addrinfo* p = list; p; p = p->ai_next) {
    if (p->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress s;
    std::memcpy(&s.storage, p->ai_addr, p->ai_addrlen);
    s.length = p->ai_addrlen;
    out.push_back(s);
  }
  ::freeaddrinfo(list);
  return out;
}

// Every attempt gets the full timeout: two unresponsive addresses at 5 seconds each can take 10
// seconds.
Result<int> connect_first(const std::vector<SocketAddress>& addresses, Timeout timeout) {
  if (addresses.empty()) return fail("could not resolve server address");
  std::string last;
  for (const auto& a : addresses) {
    auto fd = connect_one(a, timeout);
    if (fd) return fd;
    last = fd.error();
  }
  return fail(last);
}

// "4\r\nWiki\r\n0\r\n\r\n" reads size 4, takes "Wiki", skips the line end after it and stops at
// size 0, giving "Wiki". Whatever follows the zero chunk is ignored.
std::optional<std::string> decode_chunked(std::string_view body) {
  std::string out;
  std::string_view rest = body;
  for (;;) {
    const auto eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view size_line = rest.substr(0, eol);
    // Drops a chunk extension, so "4;x=1" is read as 4.
    size_line = size_line.substr(0, size_line.find(';'));
    auto size = parse_unsigned(text::trim(size_line), 16, UINT64_MAX);
    if (!size) return std::nullopt;
    if (*size == 0) return out;
    rest.remove_prefix(eol + 2);
    // Subtracting on the left avoids computing *size + 2, which could overflow for a huge size
    // from the wire.
    if (rest.size() < 2 || rest.size() - 2 < *size) return std::nullopt;
    out.append(rest.substr(0, *size));
    rest.remove_prefix(*size + 2);
  }
}

// Without a blank line after the headers, both head and body stay empty and the result is an empty
// object. The permission path then finds no decision in it and reports an error.
Result<Json> interpret_reply(std::string_view reply) {
  if (!utf8::is_valid(reply)) return fail("stream did not contain valid UTF-8");
  std::string_view head, body_view;
  const auto split = reply.find("\r\n\r\n");
  if (split != std::string_view::npos) {
    head = reply.substr(0, split);
    body_view = reply.substr(split + 4);
  }
  std::string body(body_view);

  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= head.size() && !head.empty()) {
    auto nl = head.find('\n', start);
    std::string_view line = head.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  for (auto line : lines) {
    if (text::ascii_lower(line).starts_with("transfer-encoding: chunked")) {
      // Decoding comes before the status check so that an error snippet shows the text without
      // chunk sizes. If decoding fails, the body stays as received.
      if (auto decoded = decode_chunked(body)) body = utf8::lossy(*decoded);
      break;
    }
  }

  if (!lines.empty()) {
    auto tokens = split_white_space(lines.front());
    if (tokens.size() >= 2) {
      // Any code outside 200 to 299 is an error, redirects included: 500 with body "busy" gives
      // "HTTP 500: busy". If no code can be read, the check is skipped and the body decides.
      if (auto code = parse_unsigned(tokens[1], 10, 65535); code && (*code < 200 || *code > 299)) {
        const std::string snippet = first_chars(text::trim(body), 500);
        std::string err = "HTTP " + std::to_string(*code);
        if (!snippet.empty()) err += ": " + snippet;
        return fail(err);
      }
    }
  }

  const std::string_view trimmed = text::trim(body);
  if (trimmed.empty()) return Json::object();
  auto parsed = parse_json(trimmed);
  // A successful reply whose body is not JSON counts as an empty object, the same as an empty
  // body.
  if (!parsed) return Json::object();
  return std::move(*parsed);
}

Result<Json> http_post(const std::string& url, Json body, Timeout timeout) {
  auto target = parse_url(url);
  if (!target) return fail(target.error());
  const std::string body_text = compact_json(body);
  body = Json();  // released before the call blocks

  auto addresses = resolve_host(target->host, target->port);
  if (!addresses) return fail(addresses.error());
  auto connected = connect_first(*addresses, timeout);
  if (!connected) return fail(connected.error());
  // Takes over the descriptor, so it is closed on every return below.
  Fd fd(*connected);

  std::string request = "POST " + target->path + " HTTP/1.1\r\nHost: " + target->host + ":" +
                        std::to_string(target->port) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body_text.size()) + "\r\nConnection: close\r\n\r\n" + body_text;
  if (auto sent = send_all(fd.get(), request); !sent) return fail(sent.error());
  auto reply = receive_all(fd.get());
  if (!reply) return fail(reply.error());
  return interpret_reply(*reply);
}

}  // namespace nimbet::hook
