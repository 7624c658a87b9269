// A loopback stand-in for the desktop program's HTTP server: records the raw bytes of each
// request and plays scripted replies, one per connection, in order.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbet::test {

class FakeDesktop {
 public:
  struct Reply {
    enum class Kind { Send, CloseSilently, Hang } kind = Kind::Send;
    std::string bytes;  // for Send: the whole reply, status line included
  };
  static Reply ok_json(const std::string& body);
  static Reply status(int code, const std::string& reason);
  static Reply close_silently() { return {Reply::Kind::CloseSilently, {}}; }
  static Reply hang() { return {Reply::Kind::Hang, {}}; }

  // Listens on 127.0.0.1 at a free port. Without scripted replies it answers 200 "{}".
  explicit FakeDesktop(std::vector<Reply> replies = {});
  ~FakeDesktop();
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Raw request bytes received so far, one entry per connection.
  std::vector<std::string> requests();
  // Waits (bounded) until `n` requests arrived.
  bool wait_for_requests(std::size_t n, int limit_ms = 5000);

  // A port on which nothing listens (bound, then closed).
  static uint16_t unused_port();

 private:
  void serve();
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::mutex mu_;
  std::deque<Reply> replies_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
  std::thread thread_;
};

// The body of a recorded request (after the blank line).
std::string request_body(const std::string& raw);

}  // namespace nimbet::test
