// The hook program's HTTP client: one blocking HTTP/1.1 POST of a JSON value per call over
// a new connection ("Connection: close"), plain http:// only, no redirects, no
// retries. The reply becomes a JSON value or an error text.
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/nimbet_hook/runtime.h"

namespace nimbet::hook {

struct HttpTarget {
  std::string host;  // as written in the URL
  uint16_t port = 80;
  std::string path;  // begins with "/"; keeps any query
};

// "http://host[:port][/path]"; errors: "only http:// URLs are supported" and the texts of
// parse_unsigned (runtime.h) for the port.
Result<HttpTarget> parse_url(std::string_view url);

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Numeric literals directly, names through the system resolver.
Result<std::vector<SocketAddress>> resolve_host(const std::string& host, uint16_t port);

// Tries each address in turn, each with the connect timeout; returns the first connected
// socket (blocking, with `timeout` as its send and receive timeouts). All failing gives the
// last attempt's error text; an empty list "could not resolve server address".
Result<int> connect_first(const std::vector<SocketAddress>& addresses, Timeout timeout);

// Turns the whole reply byte stream into the call's result (status, chunked body, JSON).
Result<Json> interpret_reply(std::string_view reply);

// The joined chunk data of a chunked body, or nothing when it does not follow the encoding.
std::optional<std::string> decode_chunked(std::string_view body);

// POSTs `body` as compact JSON to `url`. `timeout` bounds the connect and each single send
// and receive, not the call as a whole.
Result<Json> http_post(const std::string& url, Json body, Timeout timeout);

}  // namespace nimbet::hook
