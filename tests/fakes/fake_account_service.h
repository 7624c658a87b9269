// A stand-in for the account service: an HTTP/1.1 server on 127.0.0.1 and a free port, on
// threads of its own, one per connection, so a held answer does not block the next request.
//
// Answers are scripted per method and target: "POST /auth/refresh", or a target with its
// query ("GET /app/latest-version?platform=x"); a target without a query also answers any
// query. Each route has a queue of answers, used in order; an unscripted route, or one whose
// queue has run out, answers 404 with an empty body. Every request is recorded with its raw
// body. Tests point the program at it with ScopedServiceUrl.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbet::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // path with query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // raw bytes
  // A header's value, the name compared without case.
  std::optional<std::string> header(std::string_view name) const;
  std::string path() const;  // the target without its query
};

struct Answer {
  enum class Kind { Reply, CloseAfterBodyBytes, CloseWithoutReply, StallAfterBodyBytes, Chunked };
  Kind kind = Kind::Reply;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // raw bytes: JSON, text, nothing, anything
  std::size_t body_bytes = 0;  // CloseAfterBodyBytes: how many body bytes go out
  bool hold = false;           // wait until the test calls release()
  bool repeat = false;         // stays at the head of its queue: answers every later request too

  // Content-Type application/json.
  static Answer json(int status, std::string body);
  static Answer text(int status, std::string body, std::string content_type = "text/plain");
  // The full Content-Length is announced, `bytes` of the body are sent, then the connection closes.
  static Answer cut(int status, std::string body, std::size_t bytes);
  // The head and `bytes` of the body go out, then nothing until release(); then it closes.
  static Answer stalled(int status, std::string body, std::size_t bytes);
  // 200 with a chunked body of `bytes` bytes made as it goes (never held whole); it stops early
  // when the client goes away.
  static Answer chunked(std::size_t bytes);
  // The connection closes before any byte of an answer.
  static Answer close_without_reply();
  Answer held() &&;
};

class FakeAccountService {
 public:
  FakeAccountService();
  ~FakeAccountService();
  FakeAccountService(const FakeAccountService&) = delete;
  FakeAccountService& operator=(const FakeAccountService&) = delete;

  uint16_t port() const { return port_; }
  std::string base_url() const;
  // An absolute address on this server ("http://127.0.0.1:p/storage/x").
  std::string url(std::string_view path) const;

  void script(std::string method, std::string target, Answer answer);

  std::vector<RecordedRequest> requests() const;
  // The requests to one method and path (any query).
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;

  // Waits until `count` requests are held (false when that has not happened within 10 s).
  bool wait_for_held(std::size_t count);
  // Lets every answer held now go out.
  void release();

  // A JWT-shaped token: a fixed header, `payload_json` as it stands, a dummy signature; the
  // pieces in base64url without "=".
  static std::string jwt(std::string_view payload_json);
  static std::string jwt(int64_t exp, const nlohmann::json& uid);

 private:
  void accept_loop();
  void serve(int fd);
  Answer answer_for(const RecordedRequest& request);
  bool wait_released();

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  uint64_t release_generation_ = 0;
  std::size_t held_ = 0;
  std::map<std::string, std::deque<Answer>> routes_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// Points NT_SERVER_URL at `base_url` and unsets the proxy variables while it lives; the old
// values come back afterwards.
class ScopedServiceUrl {
 public:
  explicit ScopedServiceUrl(const std::string& base_url);
  ~ScopedServiceUrl();
  ScopedServiceUrl(const ScopedServiceUrl&) = delete;
  ScopedServiceUrl& operator=(const ScopedServiceUrl&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace nimbet::test
