/*
 * Serves scripted replies from a background thread. serve() accepts a connection, handle() reads
 * the request until complete() is satisfied, records it, asks the responder for a script and plays
 * its steps, and serve() then closes the socket. The recorded requests are shared with the test
 * under a mutex, while an atomic stop flag, polled in every waiting loop, lets the destructor end
 * the thread quickly.
 */
#include "fakes/scripted_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

#include "core/http_client.h"

namespace nimbet::test {

namespace {

// A status without a known phrase still gets a non-empty one, so the status line keeps its three
// parts.
std::string reason(int status) {
  const auto phrase = net::reason_phrase(status);
  return phrase.empty() ? std::string("Status") : std::string(phrase);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Parses what has arrived; true once the head and Content-Length bytes of body are in.
bool complete(HttpRequest& r) {
  const auto end = r.raw.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  // The head is parsed again on each call that finds it whole, for instance while the body is
  // still arriving, so earlier results are dropped first.
  r.headers.clear();
  std::size_t pos = r.raw.find("\r\n");
  const std::string request_line = r.raw.substr(0, pos);
  const auto sp1 = request_line.find(' ');
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4. With
  // no space at all, the whole line becomes the method and the path is empty.
  const auto sp2 = request_line.find(' ', sp1 + 1);
  r.method = request_line.substr(0, sp1);
  r.path = sp1 == std::string::npos ? "" : request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  // pos stands on the line break before the next header line; the loop ends when it reaches the
  // break that opens the blank line.
  while (pos < end) {
    const auto next = r.raw.find("\r\n", pos + 2);
    const std::string line = r.raw.substr(pos + 2, next - pos - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[lower(line.substr(0, colon))] = value;
    }
    pos = next;
  }
  // A request without Content-Length counts as having no body and is complete at the blank line.
  std::size_t length = 0;
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) length = std::stoul(it->second);
  // The 4 is the length of the blank-line separator. Bytes beyond the declared length stay in raw
  // but are left out of body.
  if (r.raw.size() < end + 4 + length) return false;
  r.body = r.raw.substr(end + 4, length);
  return true;
}

}  // namespace

Script http_reply(int status, const std::string& body, const std::string& content_type) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  // Passing an empty content type leaves the header out altogether.
  if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return {ScriptStep::send(head + body), ScriptStep::close()};
}

Script raw_reply(const std::string& bytes) { return {ScriptStep::send(bytes), ScriptStep::close()}; }

int listen_loopback(int backlog, uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

ScriptedHttpServer::ScriptedHttpServer(Responder responder) : responder_(std::move(responder)) {
  // Listening starts before the thread does, so the port is known and clients can connect as soon
  // as the constructor returns.
  listen_fd_ = listen_loopback(16, port_);
  thread_ = std::thread([this] { serve(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  stop_ = true;
  // The thread still uses the listening socket, so it is joined before that is closed.
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::vector<HttpRequest> ScriptedHttpServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool ScriptedHttpServer::pause(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (stop_) return false;
    // Short sleeps let a long scripted pause end soon after the stop flag is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !stop_;
}

void ScriptedHttpServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms timeout brings the loop back to check the stop flag when nobody connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void ScriptedHttpServer::handle(int fd) {
  HttpRequest r;
  char buf[8192];
  // A request still incomplete after 5 seconds, or cut off by the client, is recorded and answered
  // as far as it came.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!stop_ && !complete(r) && std::chrono::steady_clock::now() < give_up) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    r.raw.append(buf, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before any reply byte goes out, so a client holding its reply will find the request
    // in requests().
    requests_.push_back(r);
  }
  for (const auto& step : responder_(r)) {
    switch (step.kind) {
      case ScriptStep::Kind::Send: {
        std::size_t done = 0;
        while (done < step.bytes.size()) {
          // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
          // closed connection into an error instead of a SIGPIPE that would end the test program.
          const ssize_t n = ::send(fd, step.bytes.data() + done, step.bytes.size() - done, MSG_NOSIGNAL);
          if (n <= 0) return;
          done += static_cast<std::size_t>(n);
        }
        break;
      }
      case ScriptStep::Kind::Pause:
        if (!pause(step.pause)) return;
        break;
      case ScriptStep::Kind::Close:
        // Steps after a close are ignored. A script that simply runs out ends the same way.
        return;
    }
  }
}

uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The kernel chose this number for a socket that never listened and is already closed.
  return ntohs(a.sin_port);
}

}  // namespace nimbet::test
