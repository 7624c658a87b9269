// Counts acquired and ended requests; fails acquire with a text a test sets.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/keep_awake.h"

namespace nimbet::platform {

// Hands out requests that count themselves: acquire adds one to the acquired count, and the
// request's destructor adds one to the released count. With three acquired and one destroyed, held
// gives 2. A failed acquire changes no count.
class FakeKeepAwake final : public KeepAwake {
 public:
  Result<std::unique_ptr<KeepAwakeRequest>> acquire() override {
    std::lock_guard lk(mu_);
    if (error_) return fail(*error_);
    ++counts_->acquired;
    return std::make_unique<Request>(counts_);
  }
  void fail_with(std::optional<std::string> error) {
    std::lock_guard lk(mu_);
    error_ = std::move(error);
  }
  int acquired() const { return counts_->acquired; }
  int released() const { return counts_->released; }
  int held() const { return counts_->acquired - counts_->released; }

 private:
  struct Counts {
    std::atomic<int> acquired{0};
    std::atomic<int> released{0};
  };
  struct Request final : KeepAwakeRequest {
    explicit Request(std::shared_ptr<Counts> c) : counts(std::move(c)) {}
    ~Request() override { ++counts->released; }
    std::shared_ptr<Counts> counts;
  };
  mutable std::mutex mu_;
  std::optional<std::string> error_;
  // Shared with each request, so one that outlives this object can still count its end.
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

}  // namespace nimbet::platform
