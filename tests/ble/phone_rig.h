// The phone link against the simulated phone: a manager with real pairing files in a
// temporary folder, an account manager whose sign-in the test sets, the phone command
// channel the test reads, and a small fixture that brings a link up step by step (subscribe,
// record the link, receive loop, handshake, Connected, keepalive).
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/account.h"
#include "ble/ble_lifecycle.h"
#include "ble/ble_manager.h"
#include "ble/ble_runtime.h"
#include "ble/ble_session.h"
#include "ble/link_channels.h"
#include "ble/link_rig.h"
#include "ble/pairing.h"
#include "core/task_handle.h"
#include "fakes/sim_phone.h"
#include "fakes/temp_dir.h"
#include "phone/ble_message.h"

namespace nimbet::test {

struct PhoneRig : LinkRunner {
  ManualTimer& runner_timer() override { return timer; }

  ManualClock clock;
  ManualTimer timer;
  TempDir data;
  TempDir account_dir;
  std::shared_ptr<platform::FakeBleCentral> central = std::make_shared<platform::FakeBleCentral>();
  std::shared_ptr<platform::FakeBleAdapter> adapter = [this] {
    auto a = std::make_shared<platform::FakeBleAdapter>("hci0");
    central->set_adapters({a});
    return a;
  }();
  SimPhone phone{"AA:BB:CC:DD:EE:FF", timer};
  std::shared_ptr<phone::PhoneCommandChannel> commands =
      std::make_shared<phone::PhoneCommandChannel>(io, phone::kPhoneCommandCapacity);
  std::shared_ptr<phone::ConnectedDeviceChannel> devices =
      std::make_shared<phone::ConnectedDeviceChannel>(io, phone::kConnectedDeviceCapacity);
  std::shared_ptr<ble::PairingStore> pairing = ble::load_pairing_store(data.path());
  std::shared_ptr<account::AccountManager> account = account::new_account_manager(account_dir.path(), clock);
  std::shared_ptr<ble::BleManager> manager = std::make_shared<ble::BleManager>(
      commands, devices, pairing, account, nullptr, ble::LinkEnvironment{clock, timer, central});
  ble::BleManager& ble = *manager;

  // The link being brought up by the fixture.
  std::shared_ptr<ble::LinkVerified> verified;
  std::shared_ptr<ble::ReplyChannel> replies;
  std::shared_ptr<Started<Status>> handshake;

  // Lets `d` pass on both the clock and the timer.
  void pass(std::chrono::nanoseconds d) {
    const auto step = std::chrono::milliseconds(100);
    for (std::chrono::nanoseconds done{0}; done < d; done += step) {
      const auto now = std::min<std::chrono::nanoseconds>(step, d - done);
      clock.advance(now);
      advance(now);
    }
  }

  void sign_in(std::optional<std::string> user_id) {
    account->write([&](account::AccountState& s) { s.persisted.user_id = std::move(user_id); });
  }

  // Subscribed and recorded, the receive loop running, state Handshaking, the reply channel in
  // handshake_tx; then the handshake starts (its reply comes as the phone's script says).
  void start_link(bool run_handshake = true) {
    // A link before this one stops first, as a new connect stops it.
    ble::abort_link_tasks(ble);
    settle();
    {
      auto guard = ble.peripheral()->lock.try_acquire();
      ble.peripheral()->value = phone.peripheral;
    }
    ble.rx_char().set(SimPhone::rx());
    ble.max_payload().set(509);
    ble.last_rx().set(clock.mono());
    ble::set_ble_state(ble, ble::BleState::Handshaking);
    pairing->forget_data_key();
    verified = std::make_shared<ble::LinkVerified>(false);
    replies = std::make_shared<ble::ReplyChannel>(io, ble::kHandshakeReplyCapacity);
    ble.handshake_tx().set(ble::ChannelSender::open(replies));
    ble.receive_task().set(spawn_cancellable(io.get_executor(), ble::ble_receive_loop(manager, phone.peripheral, verified)));
    settle();
    if (run_handshake) handshake = start(ble::session_handshake(ble, replies, verified));
  }

  // After the handshake: the senders emptied; on success Connected and the keepalive started.
  Status finish_link() {
    ble.handshake_tx().set(std::nullopt);
    {
      auto guard = ble.pair_code_tx()->lock.try_acquire();
      ble.pair_code_tx()->value.reset();
    }
    replies.reset();
    settle();
    if (!handshake || !handshake->done) return fail("handshake still running");
    Status result = *handshake->value;
    if (result) {
      ble::set_ble_state(ble, ble::BleState::Connected);
      ble.last_rx().set(clock.mono());
      ble.keepalive_task().set(
          spawn_cancellable(io.get_executor(), ble::keepalive_loop(manager, phone.peripheral, SimPhone::rx())));
      settle();
    }
    return result;
  }

  // Everything waiting in the phone command channel, in order.
  std::vector<wire::BleMessage> received() {
    settle();
    std::vector<wire::BleMessage> out;
    while (commands->try_receive([&](boost::system::error_code, wire::BleMessage m) { out.push_back(std::move(m)); })) {
    }
    return out;
  }

  ~PhoneRig() override { ble::abort_link_tasks(ble); }
};

}  // namespace nimbet::test
