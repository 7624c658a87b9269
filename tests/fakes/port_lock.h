// The real program always listens on 127.0.0.1:7337. Tests that start it hold this lock
// (a file lock shared by every test process on the machine) so they never overlap.
#pragma once
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace nimbet::test {

class Port7337Lock {
 public:
  Port7337Lock() {
    fd_ = ::open("/tmp/nimbet-port-7337.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~Port7337Lock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  Port7337Lock(const Port7337Lock&) = delete;
  Port7337Lock& operator=(const Port7337Lock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace nimbet::test
