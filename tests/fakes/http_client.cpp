/*
 * Builds raw HTTP/1.1 requests and reads the replies over a blocking loopback socket. Received
 * bytes gather in `buf_`, from which read_reply cuts one reply at a time, so surplus bytes stay
 * for the next one on the same connection. fill() is the only place that receives, and each wait
 * is bound by a deadline.
 */
#include "fakes/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace nimbet::test {

std::string build_request(const RequestSpec& spec) {
  std::string out = spec.method + " " + spec.path + " HTTP/1.1\r\n";
  if (spec.host) out += "Host: " + *spec.host + "\r\n";
  if (spec.content_type) out += "Content-Type: " + *spec.content_type + "\r\n";
  // A POST without a body still says "Content-Length: 0", while a GET names a length only if it
  // has a body.
  if (spec.method != "GET" || !spec.body.empty()) out += "Content-Length: " + std::to_string(spec.body.size()) + "\r\n";
  // Inserted as it is, so it must consist of whole header lines, each with its own line end.
  out += spec.extra;
  if (!spec.keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  out += spec.body;
  return out;
}

// Sizes are in hex, so 16 bytes are announced as "10". "hello" with a `piece` of 2 becomes chunks
// of 2, 2 and 1 bytes and the closing 0 chunk. `piece` must be above 0, or the loop would not
// advance.
std::string chunked(std::string_view body, std::size_t piece) {
  std::string out;
  char size[32];
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const auto part = body.substr(at, piece);
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size;
    out.append(part);
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

HttpConnection::HttpConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect leaves `fd_` at -1, which send() and fill() take as not connected.
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
}

HttpConnection::~HttpConnection() { close(); }

void HttpConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool HttpConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// True means try again, not that bytes came: an interrupted receive also gives true. On false,
// `eof_` tells an ended or broken connection from a passed deadline.
bool HttpConnection::fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0 || eof_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char tmp[65536];
  const auto n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n < 0) {
    if (errno == EINTR) return true;
    eof_ = true;
    return false;
  }
  if (n == 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

std::optional<HttpReply> HttpConnection::read_reply(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  HttpReply r;
  r.head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  std::size_t line_end = r.head.find("\r\n");
  const std::string status_line = r.head.substr(0, line_end);
  const auto sp = status_line.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  r.status = std::atoi(status_line.c_str() + sp + 1);
  std::size_t at = line_end == std::string::npos ? r.head.size() : line_end + 2;
  while (at < r.head.size()) {
    auto e = r.head.find("\r\n", at);
    if (e == std::string::npos) e = r.head.size();
    const std::string line = r.head.substr(at, e - at);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Names are lowercased for the lookups below; if a header repeats, the last value wins.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
    }
    at = e + 2;
  }
  // Skips replies such as 100 Continue; the wait for the real one starts with the full limit
  // again.
  if (r.status >= 100 && r.status < 200) return read_reply(limit);  // interim reply
  if (r.has("content-length")) {
    const auto len = static_cast<std::size_t>(std::stoull(r.header("content-length")));
    // Part of the body may have arrived with the head, so only the rest is awaited.
    while (buf_.size() < len) {
      if (!fill(deadline)) return std::nullopt;
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
  } else {
    // Without a length the body is whatever comes until the server closes or the limit passes.
    while (fill(deadline)) {
    }
    r.body = std::move(buf_);
    buf_.clear();
  }
  return r;
}

bool HttpConnection::closed_by_server(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (buf_.empty() && !eof_) {
    // Nothing came in time and the connection is still open.
    if (!fill(deadline) && !eof_) return false;
  }
  // Unread bytes count as a reply, so the result is true only for an end without data.
  return eof_ && buf_.empty();
}

// Uses a fresh connection that closes on return. No value can mean a failed connect or send, or a
// reply that did not arrive whole in time.
std::optional<HttpReply> http_exchange(int port, std::string_view request, std::chrono::milliseconds limit) {
  HttpConnection c(port);
  if (!c.connected() || !c.send(request)) return std::nullopt;
  return c.read_reply(limit);
}

}  // namespace nimbet::test
