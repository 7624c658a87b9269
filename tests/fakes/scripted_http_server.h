// A loopback TCP server for HTTP client tests: it captures each request's raw bytes and
// answers with scripted raw bytes (pieces, pauses, an early close), one connection at a
// time, on 127.0.0.1 and a free port.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbet::test {

struct HttpRequest {
  std::string raw;  // every byte received, head and body
  std::string method, path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct ScriptStep {
  enum class Kind { Send, Pause, Close };
  Kind kind = Kind::Send;
  std::string bytes;
  std::chrono::milliseconds pause{0};

  static ScriptStep send(std::string b) { return {Kind::Send, std::move(b), {}}; }
  static ScriptStep wait(std::chrono::milliseconds d) { return {Kind::Pause, {}, d}; }
  static ScriptStep close() { return {Kind::Close, {}, {}}; }
};
using Script = std::vector<ScriptStep>;

// A whole reply: status line, Content-Type, Content-Length, Connection: close, body.
Script http_reply(int status, const std::string& body, const std::string& content_type = "application/json");
// Raw bytes as one piece, then close.
Script raw_reply(const std::string& bytes);

class ScriptedHttpServer {
 public:
  using Responder = std::function<Script(const HttpRequest&)>;
  explicit ScriptedHttpServer(Responder responder);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<HttpRequest> requests();

 private:
  void serve();
  void handle(int fd);
  bool pause(std::chrono::milliseconds d);

  Responder responder_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (connections are refused).
uint16_t closed_port();

// A socket listening on 127.0.0.1 and a free port (close-on-exec); throws when that fails.
int listen_loopback(int backlog, uint16_t& port);

}  // namespace nimbet::test
