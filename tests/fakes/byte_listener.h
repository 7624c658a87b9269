// A loopback listener that only records: it accepts nothing until asked, then reads every
// waiting connection to its end. For senders that write and close without reading a reply.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nimbet::test {

class ByteListener {
 public:
  // 127.0.0.1:`port`; 0 picks a free port. ok() is false when the port is taken.
  explicit ByteListener(uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ByteListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  ByteListener(const ByteListener&) = delete;
  ByteListener& operator=(const ByteListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }

  // The bytes of each connection waiting in the backlog, read until the peer closed it.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    if (fd_ < 0) return out;
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      timeval limit{2, 0};  // a sender that never closes must not hang the test
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string bytes;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(c, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
      ::close(c);
      out.push_back(std::move(bytes));
    }
    return out;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace nimbet::test
