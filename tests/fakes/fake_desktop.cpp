/*
 * Runs a small HTTP server on one background thread, which handles a single connection at a time:
 * read the request, record it, take the next scripted reply, then send, hold or close. The
 * recorded requests and the reply queue are shared with the test thread under `mu_`. A byte in the
 * wake pipe ends the thread, so the destructor can join it before it closes any descriptor.
 */
#include "fakes/fake_desktop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace nimbet::test {

namespace {

int listen_loopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
    throw std::runtime_error("bind/listen");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Reads one request: the head, then Content-Length bytes of body (bounded wait).
std::string read_request(int fd) {
  std::string data;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    auto head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t want = 0;
      auto cl = data.find("Content-Length: ");
      // The 16 skips "Content-Length: ", matched in exactly this case and only inside the head.
      // With the head ending at 60 and a length of 5, the request is complete at 60 + 4 + 5 = 69
      // bytes.
      if (cl != std::string::npos && cl < head_end) want = std::strtoull(data.c_str() + cl + 16, nullptr, 10);
      if (data.size() >= head_end + 4 + want) break;
    }
    pollfd p{fd, POLLIN, 0};
    // The short poll returns to the loop condition, so a silent client cannot hold the thread much
    // past the deadline.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    // On end of stream or an error the bytes read so far are returned, even if the request is
    // incomplete.
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace

FakeDesktop::Reply FakeDesktop::ok_json(const std::string& body) {
  return {Reply::Kind::Send,
          "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body};
}

FakeDesktop::Reply FakeDesktop::status(int code, const std::string& reason) {
  return {Reply::Kind::Send,
          "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\ncontent-length: 0\r\n\r\n"};
}

FakeDesktop::FakeDesktop(std::vector<Reply> replies) : replies_(replies.begin(), replies.end()) {
  listen_fd_ = listen_loopback(port_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Started last, because serve() uses the listening socket and the pipe at once.
  thread_ = std::thread([this] { serve(); });
}

FakeDesktop::~FakeDesktop() {
  char c = 'x';
  [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void FakeDesktop::serve() {
  while (true) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // Looked at only between connections, so a request being read is finished or times out before
    // the thread ends.
    if (p[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string raw = read_request(fd);
    Reply reply = ok_json("{}");
    {
      std::lock_guard lock(mu_);
      requests_.push_back(raw);
      if (!replies_.empty()) {
        reply = replies_.front();
        replies_.pop_front();
      }
    }
    if (reply.kind == Reply::Kind::Hang) {
      // Held open unanswered, so the client sees neither bytes nor an end. No lock is needed: the
      // destructor reads `held_` only after the join.
      held_.push_back(fd);
      continue;
    }
    if (reply.kind == Reply::Kind::Send) {
      std::size_t done = 0;
      while (done < reply.bytes.size()) {
        // send may take only part of the reply; MSG_NOSIGNAL turns a vanished client into an error
        // instead of SIGPIPE.
        ssize_t n = ::send(fd, reply.bytes.data() + done, reply.bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  }
}

std::vector<std::string> FakeDesktop::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakeDesktop::wait_for_requests(std::size_t n, int limit_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (requests().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, for a request that came during the final sleep or a limit of 0.
  return requests().size() >= n;
}

uint16_t FakeDesktop::unused_port() {
  uint16_t port = 0;
  int fd = listen_loopback(port);
  ::close(fd);
  return port;
}

std::string request_body(const std::string& raw) {
  auto at = raw.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : raw.substr(at + 4);
}

}  // namespace nimbet::test
