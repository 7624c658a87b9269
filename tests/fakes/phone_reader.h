// The phone's reading side, for tests of what the desktop sends: joins the chunks written to
// the RX characteristic into envelopes (or takes whole envelopes from relay frames), opens
// sealed payloads with the test's key, inflates deflated ones and decodes the protobuf
// messages. (fakes/sim_phone.h is the phone's side of the handshake.)
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ble/pairing.h"
#include "platform/fake/fake_ble_central.h"
#include "proto/tandri.pb.h"

namespace nimbet::test {

struct PhoneEnvelope {
  uint8_t type = 0;
  uint8_t flags = 0;       // as sent
  std::string payload;     // opened and inflated
  std::size_t size = 0;    // whole envelope length as sent
};

class PhoneReader {
 public:
  explicit PhoneReader(std::optional<ble::DataKey> key = std::nullopt) : key_(key) {}

  // One envelope as the phone reads it; a seal that does not open fails the test.
  PhoneEnvelope open(const std::vector<uint8_t>& envelope) const;
  // The envelopes of the writes in order.
  std::vector<PhoneEnvelope> read(const std::vector<platform::FakeBlePeripheral::Write>& writes) const;

  // Every frame an envelope carries: one for type 1, all of a batch for type 6.
  static std::vector<tandri::StateFrame> frames(const PhoneEnvelope& envelope);
  static std::vector<tandri::StateFrame> frames(const std::vector<PhoneEnvelope>& envelopes);

 private:
  std::optional<ble::DataKey> key_;
};

}  // namespace nimbet::test
