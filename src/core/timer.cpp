/*
 * Implements Timer with a separate steady_timer for each call of after, so waits run independently
 * and may overlap.
 */
#include "core/timer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace nimbet {

namespace {

class AsioTimer final : public Timer {
 public:
  explicit AsioTimer(boost::asio::io_context& io) : io_(io) {}

  void after(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, delay);
    // The handler's own reference keeps the timer alive: destroying it would cancel the wait and
    // fn would be skipped.
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) fn();
    });
  }

 private:
  boost::asio::io_context& io_;
};

}  // namespace

std::unique_ptr<Timer> make_asio_timer(boost::asio::io_context& io) { return std::make_unique<AsioTimer>(io); }

}  // namespace nimbet
