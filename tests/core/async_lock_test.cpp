/*
 * Exercises a coroutine lock from one event loop and from two loops on separate threads. The
 * workers hold the lock through a scoped guard, and their log or counters show whether two of them
 * were ever inside together and in what order they entered.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async_lock.h"

using nimbet::AsyncLock;
namespace asio = boost::asio;

TEST(AsyncLock, WaitersTakeTheLockInArrivalOrder) {
  AsyncLock lock;
  asio::io_context io;
  std::vector<std::string> log;
  auto worker = [&](std::string name) -> asio::awaitable<void> {
    AsyncLock::Guard g = co_await lock.acquire();
    log.push_back(name + " in");
    // Yield while holding it: the others must wait.
    co_await asio::post(io, asio::use_awaitable);
    log.push_back(name + " out");
  };
  // The three are queued before run(), so "a" gets the lock first, and "b" and "c" ask for it
  // while "a" is suspended in its post.
  for (const char* n : {"a", "b", "c"}) asio::co_spawn(io, worker(n), asio::detached);
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
  EXPECT_FALSE(lock.locked());
}

TEST(AsyncLock, SerialisesAcrossThreadsWithoutBlockingThem) {
  AsyncLock lock;
  auto held = lock.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(lock.try_acquire());

  // Two event loops on two threads wait for the lock; each loop still runs other work.
  asio::io_context io1, io2;
  std::atomic<int> inside{0}, max_inside{0}, done{0}, other_work{0};
  auto worker = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      AsyncLock::Guard g = co_await lock.acquire();
      // If both workers were inside at once, one would see 2 here, and max_inside would keep it
      // after the decrement.
      int now = ++inside;
      max_inside = std::max(max_inside.load(), now);
      --inside;
    }
    ++done;
  };
  asio::co_spawn(io1, worker(), asio::detached);
  asio::co_spawn(io2, worker(), asio::detached);
  asio::post(io1, [&] { ++other_work; });
  std::thread t1([&] { io1.run(); });
  std::thread t2([&] { io2.run(); });
  while (other_work.load() == 0) std::this_thread::yield();  // io1 ran something while its worker waited
  EXPECT_EQ(done.load(), 0);
  // Must come before the joins, since neither worker can start its 200 turns while the test holds
  // the lock.
  held.reset();
  t1.join();
  t2.join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_FALSE(lock.locked());
}
