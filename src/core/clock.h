// Time source. Every component that reads time takes a Clock, so tests control it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

namespace nimbet {

class Clock {
 public:
  using Mono = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // Wall time: milliseconds since the Unix epoch (negative before 1970).
  virtual int64_t wall_ms() const = 0;
  // Wall time in nanoseconds since the Unix epoch, for timestamps that show sub-millisecond
  // fractions; clocks without a finer source derive it from wall_ms().
  virtual int64_t wall_ns() const { return wall_ms() * 1'000'000; }
  // Monotonic time.
  virtual Mono mono() const = 0;
};

class SystemClock final : public Clock {
 public:
  int64_t wall_ms() const override;
  int64_t wall_ns() const override;
  Mono mono() const override;
  static const SystemClock& instance();
};

// A clock that only moves when the test says so.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t wall_ms = 1'700'000'000'000) : wall_(wall_ms) {}
  int64_t wall_ms() const override { return wall_.load(); }
  Mono mono() const override { return Mono(std::chrono::nanoseconds(mono_ns_.load())); }
  void set_wall_ms(int64_t ms) { wall_ = ms; }
  // Advances both wall and monotonic time.
  void advance(std::chrono::nanoseconds d) {
    mono_ns_ += d.count();
    wall_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
  void advance_ms(int64_t ms) { advance(std::chrono::milliseconds(ms)); }

 private:
  std::atomic<int64_t> wall_;
  std::atomic<int64_t> mono_ns_{1'000'000'000'000};
};

}  // namespace nimbet
