// The error of the pairing store, the key derivations and the handshake: seven kinds, each
// with a fixed text.
#pragma once
#include <string>

namespace nimbet::ble {

struct CryptoError {
  enum class Kind { Io, Base64, HmacKey, Hkdf, InvalidMac, InvalidNonceLength, InvalidSecretLength };
  Kind kind = Kind::Io;
  std::string detail;  // the wrapped error's own text (Io, Base64, HmacKey, Hkdf)

  static CryptoError io(std::string d) { return {Kind::Io, std::move(d)}; }
  static CryptoError base64(std::string d) { return {Kind::Base64, std::move(d)}; }

  // "io: {}", "base64 decode: {}", "hmac key: {}", "hkdf: {}", "invalid mac",
  // "invalid nonce length", "invalid secret length".
  std::string text() const {
    switch (kind) {
      case Kind::Io:
        return "io: " + detail;
      case Kind::Base64:
        return "base64 decode: " + detail;
      case Kind::HmacKey:
        return "hmac key: " + detail;
      case Kind::Hkdf:
        return "hkdf: " + detail;
      case Kind::InvalidMac:
        return "invalid mac";
      case Kind::InvalidNonceLength:
        return "invalid nonce length";
      case Kind::InvalidSecretLength:
        return "invalid secret length";
    }
    return "invalid mac";
  }
  bool operator==(const CryptoError&) const = default;
};

}  // namespace nimbet::ble
