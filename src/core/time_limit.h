// Limits on the injected Timer that hold nothing once decided.
//
// `within` races an operation against a wait of the Timer through a one-shot channel: the
// Timer's callback keeps only a weak reference to the channel, so a finished race leaves no
// work pending on the executor, and the loser is dropped (a late result is discarded, an
// operation still running is asked to cancel and stops at its next cancellable wait).
// `sleep_for` is a wait on the Timer that can be cancelled, unlike `wait_on`.
//
// Heavy (Asio channels and strands): include it only where a limit is applied.
#pragma once
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/timer.h"

namespace nimbet {

namespace detail {

template <class T>
struct Race {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr,
                                                                     std::optional<T>)>;
  explicit Race(const boost::asio::any_io_executor& ex) : strand(boost::asio::make_strand(ex)), channel(ex, 1) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;  // where the operation runs and is cancelled
  Channel channel;
  boost::asio::cancellation_signal cancel;
};

template <class T>
boost::asio::awaitable<void> run_racer(std::shared_ptr<Race<T>> race, boost::asio::awaitable<T> op) {
  try {
    T value = co_await std::move(op);
    race->channel.try_send(boost::system::error_code(), nullptr, std::optional<T>(std::move(value)));
  } catch (...) {
    race->channel.try_send(boost::system::error_code(), std::current_exception(), std::nullopt);
  }
}

}  // namespace detail

// The operation's value when it finishes within `limit`, none when the Timer's wait of
// `limit` runs first. An exception of the operation passes through. When the caller stops
// waiting (it is cancelled), the operation is cancelled too.
template <class T>
boost::asio::awaitable<std::optional<T>> within(Timer& timer, std::chrono::nanoseconds limit,
                                                boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto race = std::make_shared<detail::Race<T>>(co_await asio::this_coro::executor);
  // The racer holds the race (and so the cancellation signal) until it ends.
  asio::co_spawn(race->strand, detail::run_racer<T>(race, std::move(op)),
                 asio::bind_cancellation_slot(race->cancel.slot(), asio::detached));
  timer.after(limit, [weak = std::weak_ptr<detail::Race<T>>(race)] {
    if (auto r = weak.lock()) r->channel.try_send(asio::error::timed_out, nullptr, std::nullopt);
  });
  struct CancelUnlessDecided {
    std::shared_ptr<detail::Race<T>> race;
    bool decided = false;
    ~CancelUnlessDecided() {
      if (decided) return;
      asio::post(race->strand, [r = race] { r->cancel.emit(asio::cancellation_type::terminal); });
    }
  } guard{race};
  auto [ec, error, value] = co_await race->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::timed_out) co_return std::nullopt;
  if (ec) throw boost::system::system_error(ec);
  guard.decided = true;
  if (error) std::rethrow_exception(error);
  co_return std::move(value);
}

// Suspends the caller for `delay` on the Timer. Cancelling the caller ends the wait at once
// (operation_aborted); the Timer's pending callback then finds nothing to wake.
boost::asio::awaitable<void> sleep_for(Timer& timer, std::chrono::nanoseconds delay);

}  // namespace nimbet
