// A phone link on a private runtime: the manager over the simulated phone, coroutines
// started on the runtime and run until nothing more is ready, and the link's manual timer.
#pragma once
#include <exception>
#include <memory>
#include <optional>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fakes/fake_link.h"

namespace nimbet::test {

template <class T>
struct Started {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
};

// Coroutines on a private runtime driven by the test, and a manual timer whose waits the
// test lets pass.
struct LinkRunner {
  virtual ~LinkRunner() = default;
  virtual ManualTimer& runner_timer() = 0;
  boost::asio::io_context io;  // outlives what derived rigs hold: task handles keep strands of it

  template <class T>
  std::shared_ptr<Started<T>> start(boost::asio::awaitable<T> aw) {
    auto s = std::make_shared<Started<T>>();
    boost::asio::co_spawn(io, std::move(aw), [s](std::exception_ptr e, T v) {
      s->error = e;
      if (!e) s->value.emplace(std::move(v));
      s->done = true;
    });
    settle();
    return s;
  }
  std::shared_ptr<Started<bool>> start(boost::asio::awaitable<void> aw) {
    auto wrapped = [](boost::asio::awaitable<void> a) -> boost::asio::awaitable<bool> {
      co_await std::move(a);
      co_return true;
    };
    return start<bool>(wrapped(std::move(aw)));
  }
  // Runs everything that is ready.
  void settle() {
    io.restart();
    while (io.poll() > 0) io.restart();
  }
  // Lets `d` pass on the link's timer: the waits due meanwhile run in deadline order, each
  // followed by what it woke.
  void advance(std::chrono::nanoseconds d) {
    ManualTimer& timer = runner_timer();
    const auto until = timer.now() + d;
    while (auto due = timer.next_deadline()) {
      if (*due > until) break;
      timer.fire_earliest();
      settle();
    }
    timer.set_now(until);
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    auto s = start(std::move(aw));
    EXPECT_TRUE(s->done);
    if (s->error) std::rethrow_exception(s->error);
    return std::move(*s->value);
  }
  void run(boost::asio::awaitable<void> aw) {
    auto s = start(std::move(aw));
    EXPECT_TRUE(s->done);
    if (s->error) std::rethrow_exception(s->error);
  }
};

struct LinkRig : LinkRunner {
  explicit LinkRig(std::shared_ptr<state::SessionHistory> history = nullptr) : link(std::move(history)) {}
  ManualTimer& runner_timer() override { return link.timer; }
  FakeLink link;
  ble::BleManager& ble = *link.manager;
};

}  // namespace nimbet::test
