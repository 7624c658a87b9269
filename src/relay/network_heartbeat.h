// The only writer of a stream's request side: forwards the outbound queue (A) into the
// stream's request queue (B) and adds a heartbeat frame on a fixed grid counted from the
// start (the first at once; a late one is sent once, missed ones are skipped).
#pragma once
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/timer.h"

namespace nimbet::relay {

class FrameQueue;

// Ends when A is closed or B refuses a frame; then closes B and A.
boost::asio::awaitable<void> relay_heartbeat_loop(std::shared_ptr<FrameQueue> outbound,
                                                  std::shared_ptr<FrameQueue> request, std::shared_ptr<Timer> timer,
                                                  std::chrono::nanoseconds period);

// Steady-clock waits on `executor`, for a transport given no timer.
std::shared_ptr<Timer> make_executor_timer(const boost::asio::any_io_executor& executor);

}  // namespace nimbet::relay
