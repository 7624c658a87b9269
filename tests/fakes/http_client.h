// A small blocking HTTP/1.1 client over loopback for tests: sends exactly the bytes a test
// writes and reads replies by Content-Length, or until the server closes.
#pragma once
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nimbet::test {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased; the last of repeated ones
  std::string body;
  std::string head;  // status line and headers as received
  bool has(std::string_view name) const { return headers.count(std::string(name)) > 0; }
  std::string header(std::string_view name) const {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? std::string() : it->second;
  }
};

// A request text: "{method} {path} HTTP/1.1", then Host (when `host` is given), then
// Content-Type (when given) and Content-Length of the body, then `extra` (ready header
// lines, each ending in "\r\n"), then "Connection: close" unless `keep_alive`.
struct RequestSpec {
  std::string method = "POST";
  std::string path = "/state";
  std::optional<std::string> host = "127.0.0.1:7337";
  std::optional<std::string> content_type = "application/json";
  std::string body;
  std::string extra;
  bool keep_alive = false;
};
std::string build_request(const RequestSpec& spec);

// The body as chunked transfer coding, cut into pieces of `piece` bytes.
std::string chunked(std::string_view body, std::size_t piece);

class HttpConnection {
 public:
  explicit HttpConnection(int port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Writes everything (false on a send error, for example a reset by the server).
  bool send(std::string_view bytes);
  // Reads one reply (head, then Content-Length bytes; a reply without a length is read
  // until close). None on timeout, reset or a malformed head.
  std::optional<HttpReply> read_reply(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // True when the server closes the connection (EOF) within the limit, with no further byte.
  bool closed_by_server(std::chrono::milliseconds limit = std::chrono::seconds(5));
  void close();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// One request on a fresh connection; the reply read as above.
std::optional<HttpReply> http_exchange(int port, std::string_view request,
                                       std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace nimbet::test
