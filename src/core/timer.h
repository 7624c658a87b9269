// One-shot waits on the asynchronous runtime. Periodic background tasks schedule their next
// run through a Timer, so tests fire the waits by hand instead of sleeping through them.
#pragma once
#include <chrono>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace nimbet {

class Timer {
 public:
  virtual ~Timer() = default;
  // Calls `fn` once, `delay` from now, on the runtime's threads. Waits still pending when
  // the runtime stops are dropped without calling.
  virtual void after(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
};

// Steady-clock waits on an io_context (which must outlive the timer's pending waits).
std::unique_ptr<Timer> make_asio_timer(boost::asio::io_context& io);

}  // namespace nimbet
