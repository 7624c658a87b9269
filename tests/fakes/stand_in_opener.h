// A stand-in for xdg-open, put first on PATH: a shell script whose standard output goes into a
// named pipe. The opener runs detached, so reading the pipe (to its end) is how a test knows
// the script has done its part, without waiting on time.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fakes/temp_dir.h"

namespace nimbet::test {

class StandInOpener {
 public:
  // `body`: shell lines run with the opener's arguments.
  explicit StandInOpener(const std::string& body, const std::string& name = "xdg-open") {
    if (::mkfifo(report_path().c_str(), 0600) != 0) std::abort();
    const auto script = dir_.path() / name;
    std::ofstream(script) << "#!/bin/sh\nexec > '" << report_path().string() << "'\n" << body << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  // PATH with the stand-in first, then the system's folders.
  std::string path_env() const { return dir_.str() + ":/usr/bin:/bin"; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path report_path() const { return dir_.path() / "report"; }
  // What the script wrote, once it has closed its standard output (blocks until then).
  std::string read_report() const {
    const int fd = ::open(report_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<report pipe: cannot open>";
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
      else if (errno != EINTR) break;
    }
    ::close(fd);
    return out;
  }

 private:
  TempDir dir_;
};

}  // namespace nimbet::test
