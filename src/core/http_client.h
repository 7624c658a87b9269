// The HTTP(S) client of the program's outgoing requests (account service, gateway lookup,
// pet library, update check): libcurl, one client per caller, each with one I/O thread of
// its own. Callers co_await a request on their executor; no runtime thread waits on the
// network. Only http and https addresses are followed.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"

namespace nimbet::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent as it stands, with the Content-Type the headers give (none when they give none).
  std::optional<std::string> body;
  // The most body bytes taken; past it, or when Content-Length announces more, the transfer
  // stops and the body is kBodyTooLarge.
  std::optional<std::size_t> max_body_bytes;
  // A final status outside 200-299 ends the transfer after the headers: the body is not
  // read and Response::body is kBodyNotRead.
  bool skip_error_body = false;
};

inline constexpr std::string_view kBodyTooLarge = "response body too large";
inline constexpr std::string_view kBodyNotRead = "response body not read";

struct Response {
  int status = 0;
  Headers headers;  // of the final response, names as the server wrote them
  // The whole body, or the client's text when the body broke off after the status line.
  Result<std::string> body;
};

// Limits of one client; unset means none.
struct ClientOptions {
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> request_timeout;  // the whole request, body included
  // A transfer slower than `low_speed_limit` bytes per second for `low_speed_time` ends.
  std::optional<long> low_speed_limit;
  std::optional<std::chrono::seconds> low_speed_time;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  // Ends the transfers still under way: their callers get an error.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const ClientOptions& options() const;

  // Sends one request and waits for its whole response. The error (the client's own text)
  // means the request could not be sent or no status line came back.
  boost::asio::awaitable<Result<Response>> send(Request request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The standard reason phrase of a status, or "" for a status without one.
std::string_view reason_phrase(int status);

// "404 Not Found"; a status without a phrase: "599 <unknown status code>".
std::string status_text(int status);

// A header's value by name, compared without case; the first of repeated ones.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

}  // namespace nimbet::net
