/*
 * Drives the BLE link against a fake phone and a timer moved by hand, from the manager's first
 * state through chunked writes and status checks to the ways a link ends. Most tests bring the
 * link up, queue the phone's outcomes, and only then call the code, since an outcome has to be in
 * place before the call that uses it. A coroutine is either run to its result or started and left
 * open while time is advanced to just before and then onto a limit. The manager holds the state
 * the calls share: peripheral, RX characteristic, write lock, channel senders and task handles.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ble/ble_lifecycle.h"
#include "ble/ble_link_write.h"
#include "ble/link_channels.h"
#include "ble/link_rig.h"
#include "core/log.h"
#include "core/task_handle.h"
#include "phone/ble_message.h"

using namespace nimbet;
using namespace nimbet::ble;
using namespace std::chrono_literals;
using platform::FakeOutcome;
using Write = platform::FakeBlePeripheral::Write;
namespace asio = boost::asio;

namespace {

// The two header bytes count towards max_payload, so a chunk carries at most max_payload minus 2
// bytes of the envelope.
std::vector<uint8_t> chunk(uint8_t index, uint8_t count, std::vector<uint8_t> data) {
  data.insert(data.begin(), {index, count});
  return data;
}

// The bytes count up and wrap after 255, so chunks that are swapped or cut at the wrong place
// differ from the expected ones.
std::vector<uint8_t> filled(std::size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

const std::string kRx(platform::kNusRxUuid);

// The lines of the lifecycle target with their levels.
std::vector<std::pair<spdlog::level::level_enum, std::string>> lifecycle_lines(const log::Capture& cap) {
  std::vector<std::pair<spdlog::level::level_enum, std::string>> out;
  for (const auto& e : cap.entries()) {
    // Lines of other targets are left out, so a test can demand an exact list, or none at all,
    // whatever else is logged meanwhile.
    if (e.target == kLifecycleLogTarget) out.emplace_back(e.level, e.text);
  }
  return out;
}

// A task that waits until it is cancelled.
asio::awaitable<void> wait_forever() {
  // Cancelling makes the wait throw, which ends the coroutine. Until then it stays suspended, so a
  // finished handle means that somebody cancelled the task.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24));
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

// ---- manager ---------------------------------------------------------------------------

TEST(BleManager, StartsEmpty) {
  ManualClock clock;
  // The manager gets the test's own clock, so last_rx can be compared exactly: it starts at the
  // clock's current reading, not at zero.
  test::FakeLink link(nullptr, &clock);
  const auto& m = *link.manager;
  EXPECT_EQ(m.state(), BleState::Disconnected);
  EXPECT_EQ(m.max_payload().get(), 182);
  EXPECT_EQ(link.manager->state_changes().version(), 0u);
  EXPECT_EQ(m.relay_transport(), nullptr);
  EXPECT_EQ(m.last_rx().get(), clock.mono());
  EXPECT_FALSE(m.auto_reconnect().get());
  EXPECT_TRUE(m.reconnect_targets().empty());
  EXPECT_FALSE(m.rx_char().get());
  EXPECT_FALSE(m.peripheral()->value);
  EXPECT_FALSE(m.keepalive_task().get());
  EXPECT_FALSE(m.receive_task().get());
  EXPECT_FALSE(m.handshake_tx().get());
  EXPECT_FALSE(m.pair_code_tx()->value);
  EXPECT_TRUE(m.keyframes().get().empty());
  EXPECT_TRUE(m.seqs().get().empty());
  EXPECT_FALSE(m.write_lock().locked());
}

TEST(BleManager, OnlyAChangeOfStateWakesTheWatchers) {
  test::FakeLink link;
  auto& m = *link.manager;
  std::vector<BleState> seen;
  // The watcher reads the state from the manager when it is called, so the list also shows that
  // the new state is stored before the watchers are woken.
  auto sub = m.state_changes().subscribe([&](uint64_t) { seen.push_back(m.state()); });
  set_ble_state(m, BleState::Connecting);
  set_ble_state(m, BleState::Connecting);
  EXPECT_EQ(seen, std::vector<BleState>{BleState::Connecting});
  EXPECT_EQ(m.state_changes().version(), 1u);
  set_ble_state(m, BleState::Disconnected);
  set_ble_state(m, BleState::Disconnected);
  EXPECT_EQ(seen, (std::vector<BleState>{BleState::Connecting, BleState::Disconnected}));
  EXPECT_EQ(m.state_changes().version(), 2u);
}

// ---- link writes -----------------------------------------------------------------------

TEST(LinkWrites, AnEnvelopeGoesOutInOrderedChunks) {
  test::LinkRig r;
  r.link.link_up();
  // 509 leaves 507 data bytes after the header, so 1015 bytes split into 507, 507 and 1. The
  // single byte left over checks that the chunk count is rounded up.
  r.ble.max_payload().set(509);
  const auto envelope = filled(1015);
  ASSERT_TRUE(r.run(write_chunks(r.ble, envelope)));
  const std::vector<uint8_t> first(envelope.begin(), envelope.begin() + 507);
  const std::vector<uint8_t> second(envelope.begin() + 507, envelope.begin() + 1014);
  EXPECT_EQ(r.link.phone->writes(), (std::vector<Write>{{kRx, chunk(0, 3, first)},
                                                        {kRx, chunk(1, 3, second)},
                                                        {kRx, chunk(2, 3, {envelope.back()})}}));
  EXPECT_EQ(r.link.timer.pending(), 3u);  // each chunk's limit, already decided
}

TEST(LinkWrites, RefusalsAndFailuresStopTheEnvelope) {
  {
    test::LinkRig r;  // no peripheral
    EXPECT_EQ(r.run(send_json_envelope(r.ble, "{}")).error(), "Not connected");
    EXPECT_TRUE(r.link.phone->writes().empty());
  }
  {
    test::LinkRig r;
    r.link.link_up();
    // The peripheral is still there, so this reaches a different refusal from the one for a link
    // that was never up.
    r.ble.rx_char().set(std::nullopt);
    EXPECT_EQ(r.run(write_chunks(r.ble, {1, 2, 3})).error(), "RX characteristic not available");
    EXPECT_TRUE(r.link.phone->writes().empty());
  }
  {
    // The library's error passes through; the chunks after it are not written.
    test::LinkRig r;
    r.link.link_up();
    // Two data bytes fit in each chunk, so six bytes need three. The queued outcomes are used in
    // order: the first write succeeds, the second fails, and the third must not happen.
    r.ble.max_payload().set(4);
    r.link.phone->once_write(FakeOutcome::ok());
    r.link.phone->once_write(FakeOutcome::failing("GATT error 0x0e"));
    EXPECT_EQ(r.run(write_chunks(r.ble, filled(6))).error(), "GATT error 0x0e");
    EXPECT_EQ(r.link.phone->writes().size(), 2u);
  }
  {
    // An oversized envelope is refused before anything is written.
    test::LinkRig r;
    r.link.link_up();
    // One data byte per chunk would need 256 chunks, one more than the single count byte can hold.
    // The size is checked up front, because a refusal halfway would leave the phone with part of
    // an envelope.
    r.ble.max_payload().set(3);
    EXPECT_EQ(r.run(write_chunks(r.ble, filled(256))).error(), "envelope too large: 256 bytes");
    EXPECT_TRUE(r.link.phone->writes().empty());
  }
}

TEST(LinkWrites, AChunkNotAcknowledgedIn5SecondsEndsTheEnvelope) {
  test::LinkRig r;
  r.link.link_up();
  r.ble.max_payload().set(4);
  r.link.phone->once_write(FakeOutcome::never());
  // Started, not run: the first write never answers, so the coroutine can end only when the timer
  // is moved.
  auto s = r.start(write_chunks(r.ble, filled(6)));
  r.advance(4999ms);
  EXPECT_FALSE(s->done);
  r.advance(1ms);
  ASSERT_TRUE(s->done);
  EXPECT_EQ(s->value->error(), "BLE write timed out");
  // The envelope has three chunks. Only the first was tried, so a timeout stops the rest just as
  // an error does.
  EXPECT_EQ(r.link.phone->writes().size(), 1u);
  EXPECT_EQ(r.link.phone->abandoned_calls(), 1);  // the write was given up, not left running
}

TEST(LinkWrites, ControlMessagesArePlainEvenWithADataKey) {
  test::LinkRig r;
  r.link.link_up();
  Secret secret;
  secret.fill(5);
  // With a secret saved, an envelope could be encrypted. The bytes expected below still hold the
  // JSON as readable text after the chunk header and two zero bytes.
  ASSERT_TRUE(r.ble.pairing()->save_pairing_secret(secret));
  ASSERT_TRUE(r.run(send_json_envelope(r.ble, R"({"type":"hello"})")));
  std::vector<uint8_t> expected{0, 1, 0, 0};
  for (char c : std::string(R"({"type":"hello"})")) expected.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(r.link.phone->writes(), (std::vector<Write>{{kRx, expected}}));
}

// Without the write lock a control message (chunk index 0) would land between the chunks of
// an envelope being written, and the phone would drop that envelope.
TEST(LinkWrites, AControlMessageWaitsForTheEnvelopeInProgress) {
  test::LinkRig r;
  r.link.link_up();
  r.ble.max_payload().set(4);
  // Each chunk of the first envelope takes a second, which leaves two gaps where the control
  // message could slip in.
  for (int i = 0; i < 3; ++i) r.link.phone->once_write(FakeOutcome::ok().after(1s));
  // Takes the lock itself, because write_chunks does not: the caller must hold it for the whole
  // envelope. send_json_envelope takes the lock on its own, so calling it with the guard held
  // would wait for itself.
  auto envelope = [](BleManager& ble) -> asio::awaitable<Status> {
    auto guard = co_await ble.write_lock().acquire();
    std::vector<uint8_t> bytes(6);
    for (uint8_t i = 0; i < 6; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
    co_return co_await write_chunks(ble, std::move(bytes));
  };
  auto a = r.start(envelope(r.ble));
  auto b = r.start(send_json_envelope(r.ble, "{}"));
  r.advance(3s);
  ASSERT_TRUE(a->done && b->done);
  EXPECT_TRUE(*a->value);
  EXPECT_TRUE(*b->value);
  // The first three writes are the envelope; the control message follows only after them. Its two
  // zero bytes and {} make four bytes, hence two chunks at this payload.
  EXPECT_EQ(r.link.phone->writes(), (std::vector<Write>{{kRx, {0, 3, 1, 2}},
                                                        {kRx, {1, 3, 3, 4}},
                                                        {kRx, {2, 3, 5, 6}},
                                                        {kRx, {0, 2, 0, 0}},
                                                        {kRx, {1, 2, '{', '}'}}}));
}

TEST(LinkWrites, PayloadLoggingSwitch) {
  struct Case {
    const char* value;  // null: unset
    bool on;
  } cases[] = {{"1", true},    {"true", true}, {"TRUE", true},  {"yes", true}, {"YES", true},
               {"Yes", false}, {"True", false}, {"0", false},   {"", false},   {nullptr, false}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("NT_BLE_LOG_PAYLOAD", c.value, 1);
    } else {
      ::unsetenv("NT_BLE_LOG_PAYLOAD");
    }
    // The variable changes between calls within one process, so the function has to read it each
    // time and not keep its first answer. Only all-lower or all-upper words count: Yes and True
    // are off.
    EXPECT_EQ(ble_payload_logging(), c.on) << (c.value ? c.value : "unset");
  }
  ::unsetenv("NT_BLE_LOG_PAYLOAD");
}

// ---- link state ------------------------------------------------------------------------

TEST(LinkState, MarkDisconnectedDropsTheLinkInOrder) {
  // The pass with false leaves both tasks running and their handles stored; the pass with true
  // cancels them and clears the handles. Everything else has to come out the same in both.
  for (bool abort_tasks : {false, true}) {
    SCOPED_TRACE(abort_tasks);
    test::LinkRig r;
    r.link.link_up();
    auto handshake = std::make_shared<phone::PhoneCommandChannel>(r.io, kHandshakeReplyCapacity);
    auto codes = std::make_shared<LinkChannel<std::string>>(r.io, kPairCodeCapacity);
    r.ble.handshake_tx().set(ChannelSender::open(handshake));
    r.ble.pair_code_tx()->value = ChannelSender::open(codes);
    r.ble.keepalive_task().set(spawn_cancellable(r.io.get_executor(), wait_forever()));
    r.ble.receive_task().set(spawn_cancellable(r.io.get_executor(), wait_forever()));
    // Copies of the handles, since the manager's own are cleared when the tasks are aborted and
    // the test still has to ask whether they finished.
    const TaskHandle keepalive = *r.ble.keepalive_task().get();
    const TaskHandle receive = *r.ble.receive_task().get();
    // Waiting receivers learn that their senders are gone.
    bool handshake_closed = false, code_closed = false;
    // The channel is taken by value, so the coroutine keeps it alive while it waits. as_tuple
    // hands the closing back as an error code; without it the receive would throw and the flag
    // would stay false.
    auto wait_closed = [](auto channel, bool& flag) -> asio::awaitable<void> {
      auto [ec, value] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
      flag = static_cast<bool>(ec);
    };
    r.start(wait_closed(handshake, handshake_closed));
    r.start(wait_closed(codes, code_closed));
    // The state goes first: a watcher woken by it still finds the peripheral.
    bool peripheral_at_wake = false;
    auto sub = r.ble.state_changes().subscribe([&](uint64_t) { peripheral_at_wake = r.ble.peripheral()->value != nullptr; });

    // The receivers and the watcher have to be in place before this call, or the closing and the
    // order of the steps would go unseen.
    r.run(mark_disconnected(r.ble, abort_tasks));
    EXPECT_EQ(r.ble.state(), BleState::Disconnected);
    EXPECT_TRUE(peripheral_at_wake);
    EXPECT_FALSE(r.ble.peripheral()->value);
    EXPECT_FALSE(r.ble.rx_char().get());
    EXPECT_FALSE(r.ble.handshake_tx().get());
    EXPECT_FALSE(r.ble.pair_code_tx()->value);
    EXPECT_TRUE(handshake_closed);
    EXPECT_TRUE(code_closed);
    EXPECT_EQ(r.ble.keepalive_task().get().has_value(), !abort_tasks);
    EXPECT_EQ(r.ble.receive_task().get().has_value(), !abort_tasks);
    r.settle();
    EXPECT_EQ(keepalive.finished(), abort_tasks);
    EXPECT_EQ(receive.finished(), abort_tasks);
    // Ends the two tasks that the pass with false left waiting on their 24-hour timers; in the
    // other pass they have already finished.
    keepalive.cancel();
    receive.cancel();
    r.settle();
  }
}

TEST(LinkState, CheckVerifiesALinkThatClaimsToBeUp) {
  using L = spdlog::level::level_enum;
  using Lines = std::vector<std::pair<L, std::string>>;
  struct Case {
    const char* name;
    BleState state;
    bool peripheral;
    // Serves twice: it sets what the phone answers, and its absence means that is_connected must
    // not be called at all. Only Connected and Handshaking with a stored peripheral lead to a
    // question.
    std::optional<FakeOutcome> answer;  // none: not asked
    bool limit_passes;
    BleState result;
    Lines log;
  } cases[] = {
      {"disconnected", BleState::Disconnected, true, std::nullopt, false, BleState::Disconnected, {}},
      {"scanning", BleState::Scanning, true, std::nullopt, false, BleState::Scanning, {}},
      {"connecting", BleState::Connecting, true, std::nullopt, false, BleState::Connecting, {}},
      {"connecting, no peripheral", BleState::Connecting, false, std::nullopt, false, BleState::Connecting, {}},
      {"connected, none stored", BleState::Connected, false, std::nullopt, false, BleState::Disconnected,
       {{L::info, "BLE status check found Connected with no peripheral"}}},
      {"handshaking, connected", BleState::Handshaking, true, FakeOutcome::answer(true), false, BleState::Handshaking,
       {}},
      {"connected, connected", BleState::Connected, true, FakeOutcome::answer(true), false, BleState::Connected, {}},
      {"connected, stale", BleState::Connected, true, FakeOutcome::answer(false), false, BleState::Disconnected,
       {{L::info, "BLE status check found stale Connected; marking disconnected"}}},
      {"handshaking, stale", BleState::Handshaking, true, FakeOutcome::answer(false), false, BleState::Disconnected,
       {{L::info, "BLE status check found stale Handshaking; marking disconnected"}}},
      {"connected, error", BleState::Connected, true, FakeOutcome::failing("org.bluez.Error.Failed"), false,
       BleState::Disconnected, {{L::warn, "BLE status check failed: org.bluez.Error.Failed; marking disconnected"}}},
      {"connected, answers after 3 s", BleState::Connected, true, FakeOutcome::answer(true).after(3s), true,
       BleState::Disconnected, {{L::warn, "BLE is_connected() timed out for Connected; marking disconnected"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LinkRig r;
    r.link.link_up();
    // link_up supplies a complete link, and the case then takes away or overrides just the part it
    // is about.
    if (!c.peripheral) r.ble.peripheral()->value = nullptr;
    r.link.set_state(c.state);
    if (c.answer) r.link.phone->on_is_connected(*c.answer);
    // Taken after the setup, which moves the counter itself, so that only changes made by the
    // check are counted.
    const auto changes = r.ble.state_changes().version();
    log::Capture cap;
    auto s = r.start(check_link_status(r.ble));
    if (c.limit_passes) {
      r.advance(1999ms);
      EXPECT_FALSE(s->done);
      r.advance(1ms);  // the 2 s pass before the 3 s answer
    }
    ASSERT_TRUE(s->done);
    EXPECT_EQ(*s->value, c.result);
    EXPECT_EQ(lifecycle_lines(cap), c.log);
    EXPECT_EQ(r.link.phone->is_connected_calls(), c.answer ? 1 : 0);
    // True only when the check itself took the link down. A case that starts out disconnected must
    // not move the counter or log a line.
    const bool marked = c.result == BleState::Disconnected && c.state != BleState::Disconnected;
    EXPECT_EQ(r.ble.state_changes().version(), changes + (marked ? 1 : 0));
    if (marked) {
      EXPECT_FALSE(r.ble.peripheral()->value);
      EXPECT_FALSE(r.ble.rx_char().get());
      // The next check is silent and asks nobody.
      cap.clear();
      // The peripheral is gone and the state already says so, so a repeated check has nothing to
      // report.
      EXPECT_EQ(r.run(check_link_status(r.ble)), BleState::Disconnected);
      EXPECT_TRUE(lifecycle_lines(cap).empty());
    } else if (c.state != BleState::Disconnected) {
      EXPECT_EQ(r.ble.state(), c.state);
    }
    // Connected alone counts as connected: a link still in Handshaking gives false, even though
    // the phone answers that it is there.
    EXPECT_EQ(r.run(ble_state_is_connected(r.ble)), r.ble.state() == BleState::Connected);
    r.advance(10s);  // the abandoned answer finds nobody
  }
}

// Both checks start while the link claims to be up, and both report it broken. The second must not
// mark it again, or watchers would be woken twice for one loss.
TEST(LinkState, TwoChecksThatFindTheLinkBrokenMoveTheCounterOnce) {
  test::LinkRig r;
  r.link.link_up();
  r.link.phone->on_is_connected(FakeOutcome::answer(false).after(1s));
  const auto before = r.ble.state_changes().version();
  auto a = r.start(check_link_status(r.ble));
  auto b = r.start(check_link_status(r.ble));
  r.advance(1s);
  ASSERT_TRUE(a->done && b->done);
  EXPECT_EQ(*a->value, BleState::Disconnected);
  EXPECT_EQ(*b->value, BleState::Disconnected);
  EXPECT_EQ(r.ble.state_changes().version(), before + 1);
}

// ---- disconnects -----------------------------------------------------------------------

TEST(Disconnect, TellsThePhoneThenLetsGoOfEverything) {
  test::LinkRig r;
  r.link.link_up();
  r.ble.auto_reconnect().set(true);
  r.ble.receive_task().set(spawn_cancellable(r.io.get_executor(), wait_forever()));
  const TaskHandle receive = *r.ble.receive_task().get();
  ASSERT_TRUE(r.run(disconnect_link(r.ble)));
  // Chunk 0 of 1, two zero bytes, then the text. The notice has 57 characters, so the whole write
  // is 61 bytes and needs no second chunk.
  std::vector<uint8_t> notice{0, 1, 0, 0};
  for (char c : kDisconnectNotice) notice.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(kDisconnectNotice, R"({"reason":"desktop_disconnect","type":"disconnect","v":2})");
  EXPECT_EQ(r.link.phone->writes(), (std::vector<Write>{{kRx, notice}}));
  EXPECT_EQ(r.link.phone->disconnect_calls(), 1);
  EXPECT_EQ(r.ble.state(), BleState::Disconnected);
  EXPECT_FALSE(r.ble.peripheral()->value);
  EXPECT_FALSE(r.ble.rx_char().get());
  EXPECT_FALSE(r.ble.receive_task().get());
  EXPECT_FALSE(r.ble.auto_reconnect().get());
  // Cancelling only asks the task to stop; the executor has to run once more before the handle
  // reports it finished.
  r.settle();
  EXPECT_TRUE(receive.finished());
}

// A request to disconnect switches auto_reconnect off even with no link to drop. The state was
// Disconnected already, so no watcher is woken.
TEST(Disconnect, WithNothingConnectedItSucceedsQuietly) {
  test::LinkRig r;
  r.ble.auto_reconnect().set(true);
  auto sub_count = 0;
  auto sub = r.ble.state_changes().subscribe([&](uint64_t) { ++sub_count; });
  ASSERT_TRUE(r.run(disconnect_link(r.ble)));
  EXPECT_FALSE(r.ble.auto_reconnect().get());
  EXPECT_EQ(sub_count, 0);
  EXPECT_TRUE(r.link.phone->writes().empty());
  EXPECT_EQ(r.link.phone->disconnect_calls(), 0);
}

// Unlike disconnect_link, which clears auto_reconnect, drop_link takes the link down and leaves
// that choice as it was.
TEST(Disconnect, DropLinkKeepsAutoReconnect) {
  test::LinkRig r;
  r.link.link_up();
  r.ble.auto_reconnect().set(true);
  r.run(drop_link(r.ble));
  EXPECT_EQ(r.ble.state(), BleState::Disconnected);
  EXPECT_TRUE(r.ble.auto_reconnect().get());
}

TEST(Disconnect, ABlockedNoticeDelaysItBy700Milliseconds) {
  test::LinkRig r;
  r.link.link_up();
  // This write would otherwise have 5 seconds. The notice has its own, shorter limit, and the
  // peripheral is disconnected only once the notice is through or given up.
  r.link.phone->once_write(FakeOutcome::never());
  auto s = r.start(disconnect_link(r.ble));
  r.advance(699ms);
  EXPECT_FALSE(s->done);
  EXPECT_EQ(r.link.phone->disconnect_calls(), 0);
  r.advance(1ms);
  ASSERT_TRUE(s->done);
  EXPECT_EQ(r.ble.state(), BleState::Disconnected);
  EXPECT_EQ(r.link.phone->disconnect_calls(), 1);
  EXPECT_FALSE(r.ble.write_lock().locked());  // the given-up notice let go of the lock
}

TEST(Disconnect, TheNoticeWaitsForTheWriteLockWithinIts700Milliseconds) {
  test::LinkRig r;
  r.link.link_up();
  // Waiting for the lock counts towards the 700 ms, so an envelope in progress cannot hold up the
  // disconnect any longer than a blocked write can.
  auto held = r.ble.write_lock().try_acquire();  // an envelope being written
  ASSERT_TRUE(held);
  auto s = r.start(disconnect_link(r.ble));
  r.advance(699ms);
  EXPECT_FALSE(s->done);
  r.advance(1ms);
  ASSERT_TRUE(s->done);
  EXPECT_EQ(r.ble.state(), BleState::Disconnected);
  held.reset();  // the late notice gets the lock and gives up without writing
  r.settle();
  EXPECT_TRUE(r.link.phone->writes().empty());
  EXPECT_FALSE(r.ble.write_lock().locked());
}

TEST(Disconnect, ThePeripheralGets5SecondsWhileItsLockIsHeld) {
  test::LinkRig r;
  r.link.link_up();
  // The phone never answers the disconnect, so drop_link ends by its 5-second limit, and the link
  // must be let go all the same.
  r.link.phone->on_disconnect(FakeOutcome::never());
  auto s = r.start(drop_link(r.ble));
  EXPECT_FALSE(s->done);
  // A check meanwhile waits for the peripheral's lock.
  auto check = r.start(check_link_status(r.ble));
  EXPECT_FALSE(check->done);
  r.advance(4999ms);
  EXPECT_FALSE(s->done);
  EXPECT_FALSE(check->done);
  r.advance(1ms);
  ASSERT_TRUE(s->done);
  ASSERT_TRUE(check->done);
  EXPECT_EQ(r.ble.state(), BleState::Disconnected);
  // The disconnect call that was given up. The check that had been waiting adds none: by the time
  // it gets the peripheral's lock, the link is already down.
  EXPECT_EQ(r.link.phone->abandoned_calls(), 1);
}

TEST(Disconnect, PeerDisconnectSendsNoNotice) {
  test::LinkRig r;
  r.link.link_up();
  // With a phone that never answers, the limit shows: 2 seconds here, against 5 in drop_link. The
  // cleanup still has to be complete, with the keepalive handle and the pair code sender cleared.
  r.link.phone->on_disconnect(FakeOutcome::never());
  r.ble.keepalive_task().set(spawn_cancellable(r.io.get_executor(), wait_forever()));
  auto codes = std::make_shared<LinkChannel<std::string>>(r.io, kPairCodeCapacity);
  r.ble.pair_code_tx()->value = ChannelSender::open(codes);
  auto s = r.start(handle_peer_disconnect(r.ble));
  r.advance(1999ms);
  EXPECT_FALSE(s->done);
  r.advance(1ms);
  ASSERT_TRUE(s->done);
  EXPECT_TRUE(r.link.phone->writes().empty());
  EXPECT_EQ(r.ble.state(), BleState::Disconnected);
  EXPECT_FALSE(r.ble.peripheral()->value);
  EXPECT_FALSE(r.ble.pair_code_tx()->value);
  EXPECT_FALSE(r.ble.keepalive_task().get());
}
