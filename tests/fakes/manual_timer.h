// A Timer whose waits run only when the test fires them.
#pragma once
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/timer.h"

namespace nimbet::test {

class ManualTimer final : public Timer {
 public:
  void after(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    waits_.push_back({delay, std::move(fn), now_ + delay});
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

  // The timer's own time: advanced by fire_earliest, starting at 0.
  std::chrono::nanoseconds now() const {
    std::lock_guard lk(mu_);
    return now_;
  }
  // When the earliest pending wait is due (registration order breaks ties).
  std::optional<std::chrono::nanoseconds> next_deadline() const {
    std::lock_guard lk(mu_);
    if (waits_.empty()) return std::nullopt;
    return earliest()->due;
  }
  // When each pending wait is due, earliest first.
  std::vector<std::chrono::nanoseconds> deadlines() const {
    std::lock_guard lk(mu_);
    std::vector<std::chrono::nanoseconds> out;
    for (const auto& w : waits_) out.push_back(w.due);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Moves the time to the earliest wait's deadline and runs that wait: races between waits
  // of different lengths end as they would in real time. False when there is none.
  bool fire_earliest() {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      if (waits_.empty()) return false;
      auto it = earliest();
      now_ = std::max(now_, it->due);
      fn = std::move(it->fn);
      waits_.erase(it);
    }
    fn();
    return true;
  }
  // Moves the time on without running anything.
  void set_now(std::chrono::nanoseconds t) {
    std::lock_guard lk(mu_);
    now_ = std::max(now_, t);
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
    std::chrono::nanoseconds due;
  };
  std::deque<Wait>::iterator earliest() const {
    auto& waits = const_cast<std::deque<Wait>&>(waits_);
    return std::min_element(waits.begin(), waits.end(), [](const Wait& a, const Wait& b) { return a.due < b.due; });
  }
  mutable std::mutex mu_;
  std::deque<Wait> waits_;
  std::chrono::nanoseconds now_{0};
};

}  // namespace nimbet::test
