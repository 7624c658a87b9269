// A phone link on a private runtime (ble/link_rig.h) with the simulated phone, a relay that
// the test switches on, and the relay frames it took.
#pragma once
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "account/account.h"
#include "ble/link_rig.h"
#include "fakes/phone_reader.h"
#include "relay/network_transport.h"

namespace nimbet::test {

struct RelayFrame {
  std::vector<uint8_t> envelope;
  int32_t push_class = 0;
};

inline const ble::Secret kTestSecret = [] {
  ble::Secret k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0x40 + i);
  return k;
}();
inline const ble::DataKey kTestKey = ble::derive_data_key(kTestSecret);

struct SendRig : LinkRig {
  std::shared_ptr<relay::NetworkTransport> transport = std::make_shared<relay::NetworkTransport>();
  std::vector<RelayFrame> relayed;
  std::optional<std::string> relay_error;  // what relay_send answers
  std::set<std::size_t> relay_failing_calls;  // 0-based; empty: every call answers relay_error
  std::size_t relay_calls = 0;
  PhoneReader phone{kTestKey};

  explicit SendRig(std::shared_ptr<state::SessionHistory> history = nullptr) : LinkRig(std::move(history)) {
    ble.set_relay_transport(transport);
    ble.set_relay_sender([this](std::vector<uint8_t> envelope, int32_t push_class) -> boost::asio::awaitable<Status> {
      const std::size_t call = relay_calls++;
      if (relay_error && (relay_failing_calls.empty() || relay_failing_calls.contains(call))) co_return fail(*relay_error);
      relayed.push_back({std::move(envelope), push_class});
      co_return Status{};
    });
  }
  void relay_up(bool up = true) {
    relay::RelayStatus s;
    s.state = up ? "connected" : "disconnected";
    transport->set_status(s);
  }
  void paired() { EXPECT_TRUE(ble.pairing()->save_pairing_secret(kTestSecret)); }
  void device_uuid(std::optional<std::string> uuid) {
    ble.account_manager()->write([&](account::AccountState& s) { s.persisted.device_uuid = uuid; });
  }
  // What reached the phone over Bluetooth, and over the relay.
  std::vector<PhoneEnvelope> received() const { return phone.read(link.phone->writes()); }
  std::vector<PhoneEnvelope> relay_received() const {
    std::vector<PhoneEnvelope> out;
    for (const auto& f : relayed) out.push_back(phone.open(f.envelope));
    return out;
  }
};

}  // namespace nimbet::test
