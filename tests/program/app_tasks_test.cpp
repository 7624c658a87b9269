/*
 * Checks the program's background coroutines: change followers, command and device consumers,
 * start-up tasks and the keyframe loop. Each test runs its coroutines on its own thread by polling
 * an event loop, so between two polls nothing moves and counts can be compared exactly. Gates hold
 * a coroutine in the middle of its work, which shows what happens to input that arrives meanwhile.
 * Channels are filled before a poll, and callbacks record what reached them. Several tests make a
 * callback throw, to show that the fault is logged and other work goes on.
 */
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "program/app_tasks.h"
#include "ble/ble_devices.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "fakes/manual_timer.h"
#include "fakes/temp_dir.h"

using namespace nimbet;
using namespace nimbet::program;
namespace asio = boost::asio;

namespace {

// The runtime, driven by the test thread: poll() runs whatever is ready.
struct Loop {
  asio::io_context io;
  // Counts as outstanding work. Without it a poll that finds nothing to do would stop the context,
  // and later polls would return without running anything.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  void poll() {
    // io.poll() does not wait, so a coroutine held by a gate or a timer is still suspended when
    // this returns.
    for (int i = 0; i < 10; ++i) io.poll();
  }
};

// Coroutines that wait until the test opens them.
struct Gates {
  // Only a reference, so the loop must be declared before the gates and outlive them.
  asio::io_context& io;
  std::vector<std::shared_ptr<asio::steady_timer>> waiting;
  Awaitable<void> wait() {
    // Set to the furthest time point, so in practice only cancel() ends the wait. The coroutine
    // keeps its own pointer, so the timer lives on after open_all() drops the list.
    auto t = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    waiting.push_back(t);
    // Cancelling completes the wait with an error; it is put here instead of being thrown, so the
    // coroutine simply goes on.
    boost::system::error_code ec;
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  void open_all() {
    // The list is moved out, so a wait that begins later lands in an empty one and needs another
    // open_all(). A coroutine resumes at the next poll, not inside this call.
    auto all = std::move(waiting);
    for (auto& t : all) t->cancel();
  }
};

}  // namespace

TEST(WatchTask, EmitsNothingAtStartAndFoldsChangesDuringAnEmission) {
  Loop loop;
  Gates gates{loop.io};
  int emits = 0;
  auto follower = std::make_shared<ChangeFollower>(loop.io, "watch_ble_state", [&]() -> Awaitable<void> {
    ++emits;
    co_await gates.wait();
  });
  loop.poll();
  EXPECT_EQ(emits, 0);

  follower->changed();
  loop.poll();
  EXPECT_EQ(emits, 1);
  follower->changed();
  follower->changed();
  loop.poll();
  EXPECT_EQ(emits, 1);  // never two at once
  gates.open_all();
  loop.poll();
  EXPECT_EQ(emits, 2);  // the two changes during the first emission: one more
  // Ends the second emission. No change came during it, so the count stays at 2.
  gates.open_all();
  loop.poll();
  EXPECT_EQ(emits, 2);

  // A follower that has gone idle must start again on the next change.
  follower->changed();
  loop.poll();
  gates.open_all();
  loop.poll();
  EXPECT_EQ(emits, 3);
}

TEST(WatchTask, AFailingEmissionEndsNeitherTheWatchNorTheProgram) {
  Loop loop;
  log::Capture cap;
  int emits = 0;
  auto follower = std::make_shared<ChangeFollower>(loop.io, "watch_relay_state", [&]() -> Awaitable<void> {
    ++emits;
    // Only the first emission throws; the second change shows that the follower did not stay stuck
    // as busy.
    if (emits == 1) throw std::runtime_error("state engine is gone");
    co_return;
  });
  follower->changed();
  loop.poll();
  follower->changed();
  loop.poll();
  EXPECT_EQ(emits, 2);
  EXPECT_TRUE(cap.contains("watch_relay_state: emission failed: state engine is gone"));
}

TEST(Tasks, AFaultEndsOnlyItsTaskWithADiagnosticLine) {
  Loop loop;
  log::Capture cap;
  bool other_ran = false;
  spawn_task(loop.io, "phone_command_task", []() -> Awaitable<void> {
    throw std::runtime_error("bad message");
    // Never reached, but it makes the lambda a coroutine, so the exception is raised inside the
    // task and not when the lambda is called.
    co_return;
  });
  spawn_task(loop.io, "keyframe_sync_loop", [&]() -> Awaitable<void> {
    other_ran = true;
    co_return;
  });
  loop.poll();
  EXPECT_TRUE(other_ran);
  // Exactly one line: the task that ended normally leaves none.
  EXPECT_EQ(cap.texts(kTasksLogTarget),
            std::vector<std::string>{"task phone_command_task ended by an unexpected fault: bad message"});
}

TEST(Tasks, RefreshProfileAtStartAsksOnlyForABoundAccount) {
  for (bool bound : {false, true}) {
    // A new loop for each case, so nothing is left over from the unbound run.
    Loop loop;
    int asked = 0;
    spawn_task(loop.io, "refresh_profile_at_start", [&]() {
      return refresh_profile_at_start([&]() -> Awaitable<bool> { co_return bound; },
                                      [&]() -> Awaitable<Status> {
                                        ++asked;
                                        // The failure is returned as a value and not thrown. The
                                        // request is still made just once.
                                        co_return fail("profile request: offline");
                                      });
    });
    loop.poll();
    EXPECT_EQ(asked, bound ? 1 : 0);
  }
}

TEST(Tasks, SavedDeviceRecorderRemembersUnderTheLockAndComputesTargetsAfterIt) {
  Loop loop;
  // The clock counts milliseconds and the store keeps seconds: 1'700'000'123'456 becomes
  // 1'700'000'123.
  ManualClock clock(1'700'000'123'456);
  test::TempDir dir;
  auto store = std::make_shared<ble::SharedDeviceStore>(ble::DeviceStore{
      dir.path() / "ble_devices.json", {{"Old", "AA", true, 5}, {"Pad", "BB", false, 6}, {"Other", "CC", true, 7}}});
  std::vector<std::vector<std::string>> computed;
  auto rx = std::make_shared<phone::ConnectedDeviceChannel>(loop.io, phone::kConnectedDeviceCapacity);
  spawn_task(loop.io, "saved_device_recorder", [&]() {
    return saved_device_recorder(rx, store, clock, [&](std::vector<std::string> addresses) -> Awaitable<void> {
      // The store's lock is released before the phone link is asked.
      EXPECT_TRUE(store->lock.try_acquire().has_value());
      computed.push_back(std::move(addresses));
      co_return;
    });
  });
  // Both devices wait in the channel before the loop runs, so the recorder has to take them one
  // after the other. "BB" is already stored as "Pad" and gets the new name.
  ASSERT_TRUE(rx->try_send(boost::system::error_code{}, phone::ConnectedDevice{"Pad 2", "BB"}));
  ASSERT_TRUE(rx->try_send(boost::system::error_code{}, phone::ConnectedDevice{"New", "DD"}));
  loop.poll();
  ASSERT_EQ(computed.size(), 2u);
  // Newest first: BB has just connected, then CC with time 7, then AA with time 5. In the second
  // list BB and DD share the same second, and BB keeps its place ahead of DD.
  EXPECT_EQ(computed[0], (std::vector<std::string>{"BB", "CC", "AA"}));
  EXPECT_EQ(computed[1], (std::vector<std::string>{"BB", "DD", "CC", "AA"}));
  // Stored merged, newest first, and written.
  EXPECT_EQ(store->store.devices, (std::vector<ble::SavedDevice>{{"Pad 2", "BB", true, 1'700'000'123},
                                                                 {"New", "DD", true, 1'700'000'123},
                                                                 {"Other", "CC", true, 7},
                                                                 {"Old", "AA", true, 5}}));
  // The file must match the list in memory, so the change was saved and not only merged.
  EXPECT_EQ(files::read_file(store->store.path).value(), ble::device_file_text(store->store.devices));
}

TEST(Tasks, TheRecorderClampsAClockBefore1970) {
  Loop loop;
  // One day before 1970 in milliseconds; the stored time must come out as 0 and not as a negative
  // number.
  ManualClock clock(-86'400'000);
  test::TempDir dir;
  auto store = std::make_shared<ble::SharedDeviceStore>(ble::DeviceStore{dir.path() / "ble_devices.json", {}});
  // Locals of the test, so they outlive the coroutine, which finishes during the poll below.
  const std::string name = "Phone", address = "AA";
  const ComputeReconnectTargets compute = [](std::vector<std::string>) -> Awaitable<void> { co_return; };
  spawn_task(loop.io, "record", [&]() { return record_connected_device(*store, clock, name, address, compute); });
  loop.poll();
  EXPECT_EQ(store->store.devices, (std::vector<ble::SavedDevice>{{"Phone", "AA", true, 0}}));
}

TEST(Tasks, PhoneMessagesAreDispatchedOneAtATimeInArrivalOrder) {
  Loop loop;
  Gates gates{loop.io};
  std::vector<std::string> started, finished;
  auto rx = std::make_shared<phone::PhoneCommandChannel>(loop.io, phone::kPhoneCommandCapacity);
  spawn_task(loop.io, "phone_command_task", [&]() {
    return phone_command_task(rx, [&](wire::BleMessage m) -> Awaitable<void> {
      const std::string id = std::get<wire::TerminalSend>(m).request_id;
      started.push_back(id);
      if (id == "first") co_await gates.wait();  // the first one takes long
      finished.push_back(id);
    });
  });
  for (const char* id : {"first", "second", "third"}) {
    // All three are queued before the loop runs, so the order seen below comes from the channel.
    ASSERT_TRUE(rx->try_send(boost::system::error_code{}, wire::BleMessage{wire::TerminalSend{id, "S", "t"}}));
  }
  loop.poll();
  // The first handler is suspended, and the second message has not been started although it is
  // waiting: handling does not overlap.
  EXPECT_EQ(started, std::vector<std::string>{"first"});
  gates.open_all();
  loop.poll();
  EXPECT_EQ(started, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(finished, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(Tasks, APhoneCommandThatFaultsIsLoggedAndTheNextIsStillHandled) {
  Loop loop;
  log::Capture cap;
  std::vector<std::string> handled;
  auto rx = std::make_shared<phone::PhoneCommandChannel>(loop.io, phone::kPhoneCommandCapacity);
  spawn_task(loop.io, "phone_command_task", [&]() {
    return phone_command_task(rx, [&](wire::BleMessage m) -> Awaitable<void> {
      // Thrown for one kind of message only, so the approval queued behind it shows whether the
      // task survived.
      if (std::holds_alternative<wire::TerminalPickerSelect>(m)) throw std::bad_alloc();
      handled.push_back(std::get<wire::ApprovalResponse>(m).id);
      co_return;
    });
  });
  ASSERT_TRUE(rx->try_send(boost::system::error_code{},
                           wire::BleMessage{wire::TerminalPickerSelect{"r1", "S", 2147483647}}));
  ASSERT_TRUE(rx->try_send(boost::system::error_code{}, wire::BleMessage{wire::ApprovalResponse{"a1", "allow"}}));
  loop.poll();
  EXPECT_EQ(handled, std::vector<std::string>{"a1"});
  std::vector<std::string> errors;
  for (const auto& e : cap.entries()) {
    // Keeps only errors from the tasks' own log target, so other log lines cannot upset the
    // comparison.
    if (e.target == kTasksLogTarget && e.level == spdlog::level::err) errors.push_back(e.text);
  }
  // The line names the kind of message that failed and the exception's text, but not the message's
  // contents.
  EXPECT_EQ(errors, std::vector<std::string>{"phone_command_task: terminal_picker_select failed: std::bad_alloc"});
  // Later commands are still taken.
  ASSERT_TRUE(rx->try_send(boost::system::error_code{}, wire::BleMessage{wire::ApprovalResponse{"a2", "deny"}}));
  loop.poll();
  EXPECT_EQ(handled, (std::vector<std::string>{"a1", "a2"}));
}

TEST(Tasks, ReconnectTargetsAtStartHandsTheTargetsOver) {
  Loop loop;
  std::vector<std::string> got;
  spawn_task(loop.io, "reconnect_targets_at_start", [&]() {
    // The list is given when the task starts, and must reach the callback unchanged.
    return reconnect_targets_at_start(
        [&](std::vector<std::string> a) -> Awaitable<void> {
          got = std::move(a);
          co_return;
        },
        {"AA"});
  });
  loop.poll();
  EXPECT_EQ(got, std::vector<std::string>{"AA"});
}

TEST(Tasks, KeyframeSyncTicksAtOnceThenEveryFiveSecondsAndReplaysOnlyWhenReachable) {
  Loop loop;
  ManualClock clock;
  test::ManualTimer timer;
  bool reachable = false;
  int asked = 0, replayed = 0;
  // Called directly and not through spawn_task: it is given the loop and starts its own work
  // there.
  keyframe_sync_loop(
      loop.io, timer, clock,
      [&]() -> Awaitable<bool> {
        ++asked;
        co_return reachable;
      },
      [&]() -> Awaitable<void> {
        ++replayed;
        co_return;
      });
  loop.poll();
  EXPECT_EQ(asked, 1);  // the first tick comes at once
  EXPECT_EQ(replayed, 0);
  ASSERT_EQ(timer.pending(), 1u);
  EXPECT_EQ(timer.next_delay(), std::chrono::nanoseconds(std::chrono::seconds(5)));

  reachable = true;
  // Firing the timer ends the wait; the poll after it runs the coroutines that ask and replay.
  ASSERT_TRUE(timer.fire_next());
  loop.poll();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(replayed, 1);

  reachable = false;
  // Reachability is asked anew on every tick, so a phone that has gone away stops the replays at
  // once.
  ASSERT_TRUE(timer.fire_next());
  loop.poll();
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(replayed, 1);
  // The wait is set again even after a tick that replayed nothing, so the loop keeps asking.
  EXPECT_EQ(timer.next_delay(), std::chrono::nanoseconds(std::chrono::seconds(5)));
}
