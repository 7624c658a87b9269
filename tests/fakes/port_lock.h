// The real program always listens on 127.0.0.1:7337. Tests that start it hold this lock
// (a file lock shared by every test process on the machine) so they never overlap.
#pragma once
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace nimbet::test {

// A lock on a file in /tmp, held by one test process of the machine at a time.
class MachineLock {
 public:
  explicit MachineLock(const char* path) {
    fd_ = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~MachineLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  int fd_ = -1;
};

class Port7337Lock : public MachineLock {
 public:
  Port7337Lock() : MachineLock("/tmp/nimbet-port-7337.lock") {}
};

// The editor extension's ports 23456 to 23460.
class FocusTabPortsLock : public MachineLock {
 public:
  FocusTabPortsLock() : MachineLock("/tmp/nimbet-focus-tab-ports.lock") {}
};

}  // namespace nimbet::test
