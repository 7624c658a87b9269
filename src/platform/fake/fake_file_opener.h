// Records what would be opened; answers success or the failure a test sets.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_opener.h"

namespace nimbet::platform {

class FakeFileOpener final : public FileOpener {
 public:
  Status open(const std::string& target) override {
    std::lock_guard lk(mu_);
    opened_.push_back(target);
    return result_;
  }
  void fail_with(std::string error) {
    std::lock_guard lk(mu_);
    result_ = std::unexpected(std::move(error));
  }
  std::vector<std::string> opened() const {
    std::lock_guard lk(mu_);
    return opened_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
  Status result_;
};

}  // namespace nimbet::platform
