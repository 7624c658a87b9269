#include "relay/network_heartbeat.h"

#include <atomic>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/relay_channels.h"

namespace nimbet::relay {

namespace asio = boost::asio;

namespace {

// Ticks keep their own grid: each fires one period after the previous one, whatever the
// loop is doing, and only raises a flag (a tick that finds it raised is skipped).
struct Ticker : std::enable_shared_from_this<Ticker> {
  std::atomic<bool> due{true};  // the first heartbeat is due at once
  std::atomic<bool> stopped{false};
  std::weak_ptr<FrameQueue> wake;
  std::shared_ptr<Timer> timer;
  std::chrono::nanoseconds period{};

  void schedule() {
    timer->after(period, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || self->stopped) return;
      self->due = true;
      if (auto q = self->wake.lock()) q->try_send(boost::system::error_code(), std::nullopt);
      self->schedule();
    });
  }
};

class ExecutorTimer final : public Timer {
 public:
  explicit ExecutorTimer(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  void after(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    auto t = std::make_shared<asio::steady_timer>(ex_, delay);
    t->async_wait([t, fn = std::move(fn)](boost::system::error_code ec) {
      if (!ec) fn();
    });
  }

 private:
  asio::any_io_executor ex_;
};

}  // namespace

std::shared_ptr<Timer> make_executor_timer(const asio::any_io_executor& executor) {
  return std::make_shared<ExecutorTimer>(executor);
}

asio::awaitable<void> relay_heartbeat_loop(std::shared_ptr<FrameQueue> outbound, std::shared_ptr<FrameQueue> request,
                                           std::shared_ptr<Timer> timer, std::chrono::nanoseconds period) {
  auto ticker = std::make_shared<Ticker>();
  ticker->wake = outbound;
  ticker->timer = timer;
  ticker->period = period;
  ticker->schedule();

  auto forward = [&](Frame frame) -> asio::awaitable<bool> {
    auto [ec] = co_await request->async_send(boost::system::error_code(), std::optional<Frame>(std::move(frame)),
                                             asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  };
  for (;;) {
    if (ticker->due.exchange(false)) {
      if (!co_await forward(heartbeat_frame())) break;
      continue;
    }
    auto [ec, item] = co_await outbound->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (item && !co_await forward(std::move(*item))) break;
  }
  ticker->stopped = true;
  request->close();
  // Nobody reads A any more: a send waiting for room there must not wait for ever.
  outbound->close();
}

}  // namespace nimbet::relay
