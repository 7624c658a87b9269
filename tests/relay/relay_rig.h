// A transport with a manual clock, heartbeat timer and keep-awake fake, run on a small
// thread pool, with the activity log and the diagnostic log captured.
#pragma once
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/activity_log.h"
#include "core/clock.h"
#include "core/log.h"
#include "fakes/manual_timer.h"
#include "fakes/temp_dir.h"
#include "platform/fake/fake_keep_awake.h"
#include "relay/network_transport.h"
#include "relay/relay_channels.h"

namespace nimbet::test {

// The test's thread drives the transport through run() and connect(), while the coroutines run on
// the pool. The log store sits in a process-wide slot, so two rigs must not be alive at the same
// time.
class RelayRig {
 public:
  // The log store is in its slot before the transport exists, so no line can be missed. The
  // transport is given the clock by pointer. The threads start last, when the members their work
  // may use are in place.
  explicit RelayRig(relay::ConnectOptions connect = short_limits()) {
    app::reset_log_store_slot_for_tests();
    store = app::open_log_store(dir.path());
    app::fill_log_store_slot(store);
    transport = std::make_shared<relay::NetworkTransport>(relay::NetworkTransport::Options{
        .clock = &clock, .keep_awake = keep_awake, .timer = timer, .connect = std::move(connect)});
    inbound = std::make_shared<relay::RelayFrameChannel>(io, relay::kRelayFrameCapacity);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  // Disconnects first so that open calls begin to end, then waits up to 5 s (500 times 10 ms) for
  // them.
  ~RelayRig() {
    transport->relay_disconnect();
    // The calls' callbacks post to this runtime: let them finish first.
    for (int i = 0; i < 500 && relay::live_relay_calls() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Without the guard and with the context stopped, run() returns in both threads and they can
    // be joined. A thread still joinable when its object is destroyed would end the program.
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    app::reset_log_store_slot_for_tests();
  }

  static relay::ConnectOptions short_limits() {
    relay::ConnectOptions o;
    o.setup_limit = std::chrono::milliseconds(2000);
    return o;
  }

  // Starts the coroutine on the pool and blocks the caller until it ends; an exception in it is
  // thrown again here. Call it from the test's thread, since on a pool thread it would hold up one
  // of the two.
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future).get();
  }

  relay::RelayConnectOutcome connect(const std::string& endpoint, std::string token = "tok",
                                     std::string device = "D1") {
    return run(relay::relay_connect(transport, endpoint, std::move(token), std::move(device), inbound));
  }
  // Returns at once, for tests that have to act while the attempt is still open.
  std::future<relay::RelayConnectOutcome> connect_async(const std::string& endpoint) {
    return boost::asio::co_spawn(io, relay::relay_connect(transport, endpoint, "tok", "D1", inbound),
                                 boost::asio::use_future);
  }

  relay::RelayStatus status() const { return relay::relay_status_snapshot(*transport); }

  // Activity lines as "level source message".
  std::vector<std::string> activity() const {
    std::vector<std::string> out;
    // Reads at most 1000 entries from the start of the history.
    for (const auto& e : app::read_log_history(*store, 0, 1000)) out.push_back(e.level + " " + e.source + " " + e.message);
    return out;
  }
  bool has_activity(std::string_view line) const {
    for (const auto& l : activity())
      if (l == line) return true;
    return false;
  }

  TempDir dir;
  std::shared_ptr<app::LogStore> store;
  ManualClock clock{1'765'900'000'000};
  std::shared_ptr<platform::FakeKeepAwake> keep_awake = std::make_shared<platform::FakeKeepAwake>();
  std::shared_ptr<ManualTimer> timer = std::make_shared<ManualTimer>();
  log::Capture logs;
  boost::asio::io_context io;
  // Keeps run() from returning while there is nothing to do between two calls of a test.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<relay::NetworkTransport> transport;
  // Built on io and therefore declared after it: members are destroyed in reverse order, so the
  // channel goes before its context.
  std::shared_ptr<relay::RelayFrameChannel> inbound;
};

}  // namespace nimbet::test
