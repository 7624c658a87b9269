// Opens a folder (or a web address) with the desktop's default handler: "explorer" and the
// shell's open operation on Windows, `xdg-open` here. The target is one argument of the
// program; no shell parses it.
#pragma once
#include <string>
#include <vector>

#include "core/error.h"

namespace nimbet::platform {

class FileOpener {
 public:
  virtual ~FileOpener() = default;
  // Starts the opener with `target` and returns once it runs, without waiting for it: a file
  // manager or browser it runs may stay open for hours. Fails with the system's error text
  // when it cannot be started.
  virtual Status open(const std::string& target) = 0;
};

// Runs `program` (found on PATH; "xdg-open" by default) through spawn_detached.
class SpawnFileOpener final : public FileOpener {
 public:
  explicit SpawnFileOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
  Status open(const std::string& target) override;

 private:
  std::string program_;
};

}  // namespace nimbet::platform
