/*
 * Wall time comes from the system clock and can jump when that clock is set; measure intervals
 * with the steady clock behind mono(), which never goes back.
 */
#include "core/clock.h"

namespace nimbet {

int64_t SystemClock::wall_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t SystemClock::wall_ns() const {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

Clock::Mono SystemClock::mono() const { return std::chrono::steady_clock::now(); }

const SystemClock& SystemClock::instance() {
  static const SystemClock clock;
  return clock;
}

}  // namespace nimbet
