// The phone's side of the link, simulated on a fake peripheral: it offers the UART service,
// joins the desktop's chunks, answers `hello` as its script says, checks `verify`, and sends
// JSON, Commands (sealed or plain), pings, chunks of any size and malformed envelopes. Its
// cryptography is its own (OpenSSL calls); only the five label constants are shared.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/timer.h"
#include "platform/fake/fake_ble_central.h"

namespace tandri {
class Command;
}

namespace nimbet::test {

class SimPhone {
 public:
  using Key = std::array<uint8_t, 32>;
  enum class Answer { HelloAck, Pair, HsError, Silence };
  struct Script {
    Answer answer = Answer::HelloAck;
    std::optional<std::string> account_id;
    std::string hs_reason = "busy";
    int copies = 1;           // the reply sent this many times
    bool wrong_mac = false;   // a MAC over other bytes
    bool short_mac = false;   // a 31-byte MAC
    bool bad_nonce = false;   // a nonce that is not Base64
  };

  SimPhone(std::string address, Timer& timer);

  // The RX (written with response) and TX (notified) characteristics of its service.
  static platform::BleCharacteristic rx();
  static platform::BleCharacteristic tx();

  void set_script(Script script);
  // The code it shows when it asks to pair.
  void show_code(std::string code);
  // The secret it holds (a first pairing sets it once the desktop's `verify` checks out).
  void set_secret(std::optional<Key> secret);
  std::optional<Key> secret() const;
  // The pairing secret of a code, derived as the phone app does.
  static Key secret_of_code(const std::string& code);

  // What the desktop sent: every whole envelope, and the JSON messages among them.
  std::vector<std::vector<uint8_t>> envelopes() const;
  std::vector<nlohmann::json> json_messages() const;
  std::vector<nlohmann::json> json_of_type(const std::string& type) const;
  int verify_accepted() const;
  int verify_rejected() const;

  // Sending (each envelope cut into chunks of at most `chunk_data` data bytes).
  void send_json(const std::string& text);
  void send_command(const tandri::Command& command, bool sealed);
  void send_ping();
  void send_envelope(const std::vector<uint8_t>& envelope, std::size_t chunk_data = 180);
  void send_raw(std::vector<uint8_t> notification);
  // A Command sealed with the data key of `secret`, as the phone seals it.
  static std::vector<uint8_t> seal(const Key& secret, const std::vector<uint8_t>& plaintext);

  const std::shared_ptr<platform::FakeBlePeripheral> peripheral;

 private:
  void on_write(const platform::FakeBlePeripheral::Write& write);
  void on_envelope(const std::vector<uint8_t>& envelope);
  void answer_hello(const nlohmann::json& hello);
  void check_verify(const nlohmann::json& verify);

  mutable std::mutex mu_;
  Script script_;
  std::string code_ = "123456";
  std::optional<Key> secret_;
  std::optional<Key> pending_secret_;  // the one a pairing proposes, until `verify`
  std::array<uint8_t, 16> nonce_{};
  std::vector<uint8_t> joining_;
  int joining_count_ = 0;
  int joining_next_ = 0;
  std::vector<std::vector<uint8_t>> envelopes_;
  int verify_accepted_ = 0;
  int verify_rejected_ = 0;
};

}  // namespace nimbet::test
