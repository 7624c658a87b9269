// A Timer whose waits run only when the test fires them.
#pragma once
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "core/timer.h"

namespace nimbet::test {

class ManualTimer final : public Timer {
 public:
  void after(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    waits_.push_back({delay, std::move(fn)});
  }

  std::size_t pending() const {
    std::lock_guard lk(mu_);
    return waits_.size();
  }

  // Delay of the oldest pending wait.
  std::optional<std::chrono::nanoseconds> next_delay() const {
    std::lock_guard lk(mu_);
    if (waits_.empty()) return std::nullopt;
    return waits_.front().delay;
  }

  // Runs the oldest pending wait (outside the timer's own lock); false when there is none.
  bool fire_next() {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      if (waits_.empty()) return false;
      fn = std::move(waits_.front().fn);
      waits_.pop_front();
    }
    fn();
    return true;
  }

 private:
  struct Wait {
    std::chrono::nanoseconds delay;
    std::function<void()> fn;
  };
  mutable std::mutex mu_;
  std::deque<Wait> waits_;
};

}  // namespace nimbet::test
