// The path of the running program's file. Linux: /proc/self/exe, without the " (deleted)" the
// kernel adds once the file is replaced or removed while the program runs.
#pragma once
#include <filesystem>

#include "core/error.h"

namespace nimbet::platform {

class ExecutablePath {
 public:
  virtual ~ExecutablePath() = default;
  virtual Result<std::filesystem::path> path() const = 0;
};

class LinuxExecutablePath final : public ExecutablePath {
 public:
  Result<std::filesystem::path> path() const override;
};

}  // namespace nimbet::platform
