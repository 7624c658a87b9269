/*
 * Plays the phone's end of the link for tests. Writes to the RX characteristic reach on_write,
 * which joins chunks into whole envelopes, records them and hands each to on_envelope; JSON hello
 * and verify messages go on to answer_hello and check_verify. Those two form one handshake: the
 * first leaves a fresh nonce and a pending secret, which the second needs to check the desktop's
 * MAC. Outgoing traffic ends in send_raw, as notifications headed by a chunk index and count. The
 * state in between is guarded by mu_, which is not recursive, so it is released before sending or
 * calling another method that locks it.
 */
#include "fakes/sim_phone.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "ble/pairing.h"  // the shared label constants only
#include "proto/tandri.pb.h"

namespace nimbet::test {

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A SHA-256 MAC is 32 bytes, so it fills a Key exactly and the reported length needs no check.
SimPhone::Key hmac(const Bytes& key, const Bytes& data) {
  SimPhone::Key out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

Bytes key_bytes(const SimPhone::Key& k) { return Bytes(k.begin(), k.end()); }

std::string b64(const Bytes& data) {
  // Four characters for every three bytes, rounded up, plus one for the NUL that EVP_EncodeBlock
  // writes. A 32-byte MAC reserves 45 and is then cut to 44.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<Bytes> unb64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out(text.size() / 4 * 3 + 1);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as decoded zero bytes, so each '=' takes one off. A 16-byte
  // nonce comes as 24 characters ending in "==", decodes to 18 and is cut back to 16.
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

SimPhone::Key data_key_of(const SimPhone::Key& secret) {
  // This is the expand step of HKDF: the label, then the block counter 1. One block already gives
  // the 32 bytes needed.
  return hmac(key_bytes(secret), concat(bytes_of(ble::kDataKeyLabel), Bytes{0x01}));
}

}  // namespace

SimPhone::SimPhone(std::string address, Timer& timer)
    : peripheral(std::make_shared<platform::FakeBlePeripheral>(std::move(address), timer)) {
  // The handler holds a bare `this`, while the peripheral is shared and may be kept by others. The
  // phone must therefore outlive the last write made to it.
  peripheral->set_on_write([this](const platform::FakeBlePeripheral::Write& w) { on_write(w); });
  // The phone app advertises the UART service under its name.
  peripheral->set_characteristics({rx(), tx()});
  peripheral->set_properties(platform::BlePeripheralProperties{
      "Nimbet iPhone", peripheral->id(), {std::string(platform::kNusServiceUuid)}});
}

platform::BleCharacteristic SimPhone::rx() {
  return {std::string(platform::kNusRxUuid), std::string(platform::kNusServiceUuid), platform::kBleWrite, "rx"};
}
platform::BleCharacteristic SimPhone::tx() {
  return {std::string(platform::kNusTxUuid), std::string(platform::kNusServiceUuid), platform::kBleNotify, "tx"};
}

void SimPhone::set_script(Script script) {
  std::lock_guard lk(mu_);
  script_ = std::move(script);
}
void SimPhone::show_code(std::string code) {
  std::lock_guard lk(mu_);
  code_ = std::move(code);
}
void SimPhone::set_secret(std::optional<Key> secret) {
  std::lock_guard lk(mu_);
  secret_ = secret;
}
std::optional<SimPhone::Key> SimPhone::secret() const {
  std::lock_guard lk(mu_);
  return secret_;
}

SimPhone::Key SimPhone::secret_of_code(const std::string& code) {
  // HKDF in two steps: the salt keys a MAC over the code, and the result keys the expand step
  // below.
  const Key prk = hmac(bytes_of(ble::kDerivationSalt), bytes_of(code));
  return hmac(key_bytes(prk), concat(bytes_of(ble::kPairInfoLabel), Bytes{0x01}));
}

std::vector<std::vector<uint8_t>> SimPhone::envelopes() const {
  std::lock_guard lk(mu_);
  return envelopes_;
}

std::vector<nlohmann::json> SimPhone::json_messages() const {
  std::vector<nlohmann::json> out;
  for (const auto& e : envelopes()) {
    // Two header bytes come before the content, and a first byte of 0 marks JSON.
    if (e.size() < 2 || e[0] != 0) continue;
    auto j = nlohmann::json::parse(e.begin() + 2, e.end(), nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<nlohmann::json> SimPhone::json_of_type(const std::string& type) const {
  std::vector<nlohmann::json> out;
  for (auto& j : json_messages()) {
    // The object check comes first because value() throws on arrays, strings and numbers.
    if (j.is_object() && j.value("type", "") == type) out.push_back(std::move(j));
  }
  return out;
}

int SimPhone::verify_accepted() const {
  std::lock_guard lk(mu_);
  return verify_accepted_;
}
int SimPhone::verify_rejected() const {
  std::lock_guard lk(mu_);
  return verify_rejected_;
}

void SimPhone::send_raw(std::vector<uint8_t> notification) { peripheral->notify(std::move(notification)); }

void SimPhone::send_envelope(const std::vector<uint8_t>& envelope, std::size_t chunk_data) {
  // Rounds up: 400 bytes at 180 per chunk gives (400 + 179) / 180 = 3 chunks of 180, 180 and 40.
  // An empty envelope still sends one chunk, just the header. chunk_data must not be zero.
  const std::size_t count = std::max<std::size_t>(1, (envelope.size() + chunk_data - 1) / chunk_data);
  // The count travels in one byte, which allows 45900 bytes at the default chunk size.
  if (count > 255) throw std::invalid_argument("envelope needs more than 255 chunks");
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<uint8_t> chunk{static_cast<uint8_t>(i), static_cast<uint8_t>(count)};
    const std::size_t from = std::min(i * chunk_data, envelope.size());
    const std::size_t to = std::min(from + chunk_data, envelope.size());
    chunk.insert(chunk.end(), envelope.begin() + from, envelope.begin() + to);
    send_raw(std::move(chunk));
  }
}

void SimPhone::send_json(const std::string& text) {
  std::vector<uint8_t> envelope{0x00, 0x00};
  envelope.insert(envelope.end(), text.begin(), text.end());
  send_envelope(envelope);
}

// A ready-made notification: chunk 0 of 1, then a two-byte envelope with nothing after its header.
void SimPhone::send_ping() { send_raw({0x00, 0x01, 0x05, 0x00}); }

// The result is the 12-byte nonce, the ciphertext, then the 16-byte tag, so 10 bytes of plaintext
// become 38.
std::vector<uint8_t> SimPhone::seal(const Key& secret, const std::vector<uint8_t>& plaintext) {
  const Key key = data_key_of(secret);
  std::vector<uint8_t> out(12);
  RAND_bytes(out.data(), 12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), out.data());
  std::vector<uint8_t> cipher(plaintext.size() + 16);
  int len = 0;
  EVP_EncryptUpdate(ctx, cipher.data(), &len, plaintext.data(), static_cast<int>(plaintext.size()));
  int fin = 0;
  // The tag can be read only after this call, even though the cipher has no bytes left to write.
  EVP_EncryptFinal_ex(ctx, cipher.data() + len, &fin);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, cipher.data() + plaintext.size());
  EVP_CIPHER_CTX_free(ctx);
  out.insert(out.end(), cipher.begin(), cipher.end());
  return out;
}

void SimPhone::send_command(const tandri::Command& command, bool sealed) {
  const std::string wire = command.SerializeAsString();
  std::vector<uint8_t> payload(wire.begin(), wire.end());
  std::vector<uint8_t> envelope{0x04, 0x00};
  if (sealed) {
    const auto secret = this->secret();
    // Sealing needs a held secret, set by set_secret or by an accepted verify.
    if (!secret) throw std::logic_error("the simulated phone holds no secret to seal with");
    payload = seal(*secret, payload);
    envelope[1] = 0x04;
  }
  envelope.insert(envelope.end(), payload.begin(), payload.end());
  send_envelope(envelope);
}

void SimPhone::on_write(const platform::FakeBlePeripheral::Write& write) {
  if (write.characteristic != platform::kNusRxUuid || write.bytes.size() < 2) return;
  const uint8_t index = write.bytes[0];
  const uint8_t count = write.bytes[1];
  std::optional<std::vector<uint8_t>> whole;
  {
    std::lock_guard lk(mu_);
    // Index 0 starts afresh, dropping any half-joined envelope. After a loss, later chunks are
    // ignored until the next index 0, since joining_next_ is back at 0.
    if (index == 0) {
      joining_.clear();
      joining_count_ = count;
      joining_next_ = 0;
    }
    if (index != joining_next_ || count != joining_count_) {
      // Out of order: what was collected is lost, as on the phone.
      joining_.clear();
      joining_count_ = 0;
      joining_next_ = 0;
      return;
    }
    joining_.insert(joining_.end(), write.bytes.begin() + 2, write.bytes.end());
    // With three chunks joining_next_ goes 1, 2, 3 and matches the count on the last.
    if (++joining_next_ == joining_count_) {
      whole = std::move(joining_);
      joining_.clear();
      joining_count_ = 0;
      joining_next_ = 0;
      envelopes_.push_back(*whole);
    }
  }
  // Called with mu_ released, because the handlers below lock it themselves.
  if (whole) on_envelope(*whole);
}

void SimPhone::on_envelope(const std::vector<uint8_t>& envelope) {
  if (envelope[0] != 0) return;
  auto j = nlohmann::json::parse(envelope.begin() + 2, envelope.end(), nullptr, false);
  // Malformed JSON comes back as a discarded value, which is no object either, so this one test
  // covers both.
  if (!j.is_object()) return;
  const std::string type = j.value("type", "");
  if (type == "hello") answer_hello(j);
  if (type == "verify") check_verify(j);
}

void SimPhone::answer_hello(const nlohmann::json& hello) {
  Script script;
  std::optional<Key> secret;
  std::string code;
  {
    std::lock_guard lk(mu_);
    script = script_;
    secret = secret_;
    code = code_;
    // A new nonce for each hello, even one met with silence, so a verify has to answer the latest.
    RAND_bytes(nonce_.data(), static_cast<int>(nonce_.size()));
  }
  if (script.answer == Answer::Silence) return;
  nlohmann::json reply;
  if (script.answer == Answer::HsError) {
    reply = {{"type", "hs_error"}, {"reason", script.hs_reason}};
  } else {
    const bool pairing = script.answer == Answer::Pair;
    const Key s = pairing ? secret_of_code(code) : secret.value_or(Key{});
    // A missing or undecodable nonce counts as empty, and the MAC then covers just the label.
    const auto desktop_nonce = unb64(hello.value("nonce", "")).value_or(Bytes{});
    Bytes mac = key_bytes(hmac(key_bytes(s), concat(bytes_of(ble::kLabelPhoneToDesktop), desktop_nonce)));
    // Still 32 bytes under the same key, so the content alone is wrong. short_mac can be combined
    // with it.
    if (script.wrong_mac) mac = key_bytes(hmac(key_bytes(s), bytes_of("something else")));
    if (script.short_mac) mac.pop_back();
    reply = {{"type", pairing ? "pair" : "hello_ack"},
             {"mac", b64(mac)},
             {"nonce", script.bad_nonce ? std::string("AA*A") : b64(Bytes(nonce_.begin(), nonce_.end()))}};
    reply["account_id"] = script.account_id ? nlohmann::json(*script.account_id) : nlohmann::json(nullptr);
    std::lock_guard lk(mu_);
    // Stored before the reply goes out, so that a verify arriving during the send finds it.
    pending_secret_ = s;
  }
  for (int i = 0; i < script.copies; ++i) send_json(reply.dump());
}

void SimPhone::check_verify(const nlohmann::json& verify) {
  std::lock_guard lk(mu_);
  const auto mac = unb64(verify.value("mac", ""));
  bool ok = false;
  // With no pending secret, or a MAC that does not decode, the verify counts as rejected.
  if (pending_secret_ && mac) {
    const Key expected =
        hmac(key_bytes(*pending_secret_), concat(bytes_of(ble::kLabelDesktopToPhone), Bytes(nonce_.begin(), nonce_.end())));
    ok = *mac == key_bytes(expected);
  }
  if (ok) {
    ++verify_accepted_;
    // The pending secret stays in place, so the same verify sent twice is accepted twice.
    secret_ = pending_secret_;
  } else {
    ++verify_rejected_;
  }
}

}  // namespace nimbet::test
