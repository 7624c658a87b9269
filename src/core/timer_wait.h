// Coroutine waits through an injected Timer, so tests fire the wait instead of sleeping.
#pragma once
#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "core/timer.h"

namespace nimbet {

// Suspends the calling coroutine until `timer` runs a wait of `delay`, then resumes it on
// the coroutine's own executor. The wait counts as outstanding work of that executor.
boost::asio::awaitable<void> wait_on(Timer& timer, std::chrono::nanoseconds delay);

}  // namespace nimbet
