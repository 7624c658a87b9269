// A relay gateway for tests: a generic gRPC server on 127.0.0.1 (port 0) that answers
// "/relay.Relay/Stream" by a script per call and records what each call brought. It speaks
// raw message bytes, so it can also send messages that do not decode.
#pragma once
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nimbet::test {

struct RelayCallScript {
  bool withhold_headers = false;  // no answer headers until send_headers
  bool stall_reads = false;       // never reads what the client sends: its writes stall
  // A rejection without answer headers (trailers only): code, message, trailing metadata.
  struct Reject {
    int code = 0;  // grpc::StatusCode
    std::string message;
    std::map<std::string, std::string> trailers;
  };
  std::optional<Reject> reject;
  std::vector<std::string> push;  // messages (raw bytes) sent after the headers
  std::optional<std::pair<int, std::string>> finish;  // then end with this status
};

struct RelayCallRecord {
  std::multimap<std::string, std::string> metadata;
  std::vector<std::string> frames;  // raw messages that are not heartbeats, in order
  int heartbeats = 0;
  std::vector<char> order;  // 'h' heartbeat, 'f' frame, in arrival order
  bool half_closed = false;
  bool cancelled = false;
  bool done = false;
};

class FakeRelay {
 public:
  struct Tls {
    std::string cert_pem;
    std::string key_pem;
  };
  explicit FakeRelay(std::optional<Tls> tls = std::nullopt);
  ~FakeRelay();

  int port() const;
  // "http://127.0.0.1:P" or "https://127.0.0.1:P".
  std::string endpoint() const;

  // Scripts for the next calls, in order; a call without a script gets headers at once and
  // stays open.
  void script(RelayCallScript s);

  std::size_t call_count() const;
  RelayCallRecord call(std::size_t index) const;
  // Live control of call `index`.
  void send_headers(std::size_t index);
  void push(std::size_t index, std::string message);
  void finish(std::size_t index, int code, std::string message = {});

  // Polls `pred` until it holds or `limit` passes.
  static bool eventually(const std::function<bool()>& pred,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A TCP forwarder in front of a server, which can cut its connections or freeze them
// (stop passing bytes, so pings go unanswered).
class TcpForwarder {
 public:
  explicit TcpForwarder(int target_port);
  ~TcpForwarder();
  int port() const { return port_; }
  void cut();
  void freeze();

 private:
  struct State;
  std::shared_ptr<State> state_;
  int port_ = 0;
};

// A loopback port that refuses connections and stays taken while this lives: bound, never
// listening (a closed listener's port can be reused at once by another process's server).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A self-signed certificate for 127.0.0.1 (SAN IP), made with the openssl command.
FakeRelay::Tls make_self_signed_cert(const std::string& dir);

// A private certificate authority (dir/ca.crt) and a certificate for 127.0.0.1 it signed;
// empty texts when the openssl command failed.
struct PrivateCa {
  FakeRelay::Tls server;
  std::string ca_file;
  std::string ca_pem;
};
PrivateCa make_private_ca(const std::string& dir);

}  // namespace nimbet::test
