/*
 * Waits by receiving from a one-slot channel that the Timer's callback fills; the slot keeps a
 * signal that comes before the coroutine starts to receive.
 */
#include "core/time_limit.h"

namespace nimbet {

namespace asio = boost::asio;

asio::awaitable<void> sleep_for(Timer& timer, std::chrono::nanoseconds delay) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  timer.after(delay, [weak = std::weak_ptr<Channel>(channel)] {
    if (auto c = weak.lock()) c->try_send(boost::system::error_code());
  });
  co_await channel->async_receive(asio::use_awaitable);
}

}  // namespace nimbet
