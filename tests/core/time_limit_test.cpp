/*
 * Drives within and sleep_for through their possible endings: the operation finishes, the limit
 * fires, or the caller is cancelled. Limits run on a ManualTimer that the test fires by hand, so
 * no test waits in real time. The pattern is to poll the io_context until the coroutines are
 * suspended, fire or cancel, then restart and run it until no work is left.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/task_handle.h"
#include "core/time_limit.h"
#include "fakes/manual_timer.h"
#include "fakes/run_awaitable.h"

using namespace nimbet;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

asio::awaitable<int> value_now(int v) { co_return v; }

// Waits until cancelled; counts the cancellation.
asio::awaitable<int> until_cancelled(int& cancelled) {
  // The long wait stands for an operation that never ends by itself, so leaving it quickly means
  // that it was cancelled.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24));
  try {
    co_await t.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    ++cancelled;
    // Rethrowing lets the cancellation travel on as an error; swallowing it would make the
    // coroutine return 0 like a finished operation.
    throw;
  }
  co_return 0;
}

}  // namespace

TEST(Within, AFinishedRaceLeavesNothingPending) {
  test::ManualTimer timer;
  // run_awaitable returns only once the runtime has no work left: the limit's wait on the
  // timer holds none.
  EXPECT_EQ(test::run_awaitable(within(timer, 5s, value_now(7))), 7);
  // The limit's callback stays in the timer after the operation has won, so it must cope with
  // being called late.
  EXPECT_EQ(timer.pending(), 1u);
  EXPECT_TRUE(timer.fire_next());  // finds the race decided
}

TEST(Within, TheLimitWinsAndTheOperationIsCancelled) {
  test::ManualTimer timer;
  asio::io_context io;
  int cancelled = 0;
  // The outer optional tells whether the completion handler ran at all; the inner one is empty
  // when the limit won.
  std::optional<std::optional<int>> result;
  asio::co_spawn(io, within(timer, 2s, until_cancelled(cancelled)), [&](std::exception_ptr, std::optional<int> r) {
    result = r;
  });
  io.poll();
  EXPECT_FALSE(result);
  ASSERT_TRUE(timer.fire_next());
  io.restart();
  io.run();  // returns: the cancelled operation is gone
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_EQ(cancelled, 1);
}

TEST(Within, ACancelledCallerCancelsTheOperation) {
  test::ManualTimer timer;
  asio::io_context io;
  int cancelled = 0;
  auto task = spawn_cancellable(io.get_executor(), [&]() -> asio::awaitable<void> {
    (void)co_await within(timer, 2s, until_cancelled(cancelled));
  }());
  io.poll();
  EXPECT_FALSE(task.finished());
  task.cancel();
  io.restart();
  io.run();
  EXPECT_TRUE(task.finished());
  // The timer was never fired here, so the count can only come from the caller's cancellation
  // being passed down to the operation.
  EXPECT_EQ(cancelled, 1);
}

TEST(SleepFor, EndsWhenTheTimerFiresOrTheCallerIsCancelled) {
  test::ManualTimer timer;
  asio::io_context io;
  bool woke = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await sleep_for(timer, 1s);
    woke = true;
  }, asio::detached);
  io.poll();
  EXPECT_FALSE(woke);
  EXPECT_EQ(timer.next_delay(), std::chrono::nanoseconds(1s));
  timer.fire_next();
  // If poll ran out of work it left the io_context stopped, and run would return at once without
  // this restart.
  io.restart();
  io.run();
  EXPECT_TRUE(woke);

  // Cancelled: it ends at once and the timer's callback later finds nothing.
  auto task = spawn_cancellable(io.get_executor(), sleep_for(timer, 1s));
  io.restart();
  io.poll();
  task.cancel();
  io.restart();
  io.run();
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(timer.fire_next());
}
