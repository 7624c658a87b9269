/*
 * Writes and reads the protobuf wire form of Frame by hand. encode_frame reserves the size
 * computed by encoded_length and appends the fields in ascending number. decode_frame loops over
 * field keys with a Reader, which checks each step against the end of the input and moves one
 * shared position forward. Unknown fields are skipped, while a known field with the wrong wire
 * type, or any malformed part, ends the decoding with an error.
 */
#include "relay/relay_frame.h"

#include "core/utf8.h"

namespace nimbet::relay {

namespace {

// Seven bits fit in a byte: 127 takes one byte, 300 takes two.
std::size_t varint_size(uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Low seven bits first, with the top bit set on all bytes but the last: 300 becomes 0xAC 0x02.
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void put_bytes(std::string& out, char key, std::string_view bytes) {
  out.push_back(key);
  put_varint(out, bytes.size());
  out.append(bytes);
}

// Sign-extends to 64 bits as protobuf does for int32, so -1 takes ten bytes on the wire.
uint64_t push_class_wire(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// Borrows the input: the views it returns point into it and must not outlive it.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool done() const { return pos_ >= in_.size(); }

  Result<uint64_t> varint() {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= in_.size()) return fail("unexpected end of input in a varint");
      const auto b = static_cast<uint8_t>(in_[pos_++]);
      // Nine bytes carry 63 bits, so the tenth may add only the last one; anything larger would
      // overflow 64 bits.
      if (i == 9 && b > 1) return fail("varint longer than 10 bytes");
      v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return v;
    }
    return fail("varint longer than 10 bytes");
  }

  Result<std::string_view> length_delimited() {
    auto len = varint();
    if (!len) return fail(len.error());
    // Compared with what is left, because adding a huge length to pos_ could wrap around.
    if (*len > in_.size() - pos_) return fail("length runs past the end of the message");
    auto out = in_.substr(pos_, *len);
    pos_ += *len;
    return out;
  }

  Status skip(uint32_t wire_type, uint32_t tag, int depth) {
    switch (wire_type) {
      case 0: {
        auto v = varint();
        if (!v) return fail(v.error());
        return {};
      }
      case 1:
        return take(8);
      case 2: {
        auto v = length_delimited();
        if (!v) return fail(v.error());
        return {};
      }
      case 5:
        return take(4);
      case 3: {  // start group: skip up to its matching end
        // Nested groups recurse, so this limit bounds the stack that a message can use up.
        if (depth >= 100) return fail("groups nested too deeply");
        for (;;) {
          if (done()) return fail("unterminated group");
          auto key = read_key();
          if (!key) return fail(key.error());
          const auto [t, wt] = *key;
          // The end marker must carry the number of the group it closes.
          if (wt == 4) {
            if (t != tag) return fail("mismatched end of group");
            return {};
          }
          if (auto s = skip(wt, t, depth + 1); !s) return s;
        }
      }
      default:  // a lone end-of-group
        return fail("unexpected end of group");
    }
  }

  // (tag, wire type)
  Result<std::pair<uint32_t, uint32_t>> read_key() {
    auto key = varint();
    if (!key) return fail(key.error());
    if (*key > 0xFFFFFFFFull) return fail("field key above 4294967295");
    // The low three bits are the wire type, the rest the field number: 0x12 is field 2, type 2.
    const auto wire_type = static_cast<uint32_t>(*key & 7);
    const auto tag = static_cast<uint32_t>(*key >> 3);
    if (wire_type > 5) return fail("invalid wire type " + std::to_string(wire_type));
    if (tag == 0) return fail("invalid field number 0");
    return std::pair{tag, wire_type};
  }

 private:
  Status take(std::size_t n) {
    if (n > in_.size() - pos_) return fail("unexpected end of input");
    pos_ += n;
    return {};
  }
  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace

Frame heartbeat_frame() {
  Frame f;
  f.target_device_uuid = std::string(kHeartbeatTarget);
  return f;
}

// Must count exactly the fields encode_frame writes. The 1 is the key, one byte for field numbers
// below 16. A heartbeat frame has only its 16-character target: 1 + 1 + 16 = 18 bytes.
std::size_t encoded_length(const Frame& f) {
  std::size_t n = 0;
  auto field = [&](std::size_t len) { n += 1 + varint_size(len) + len; };
  if (!f.envelope.empty()) field(f.envelope.size());
  if (f.target_device_uuid) field(f.target_device_uuid->size());
  if (f.source_device_uuid) field(f.source_device_uuid->size());
  if (f.push_class != 0) n += 1 + varint_size(push_class_wire(f.push_class));
  return n;
}

std::string encode_frame(const Frame& f) {
  std::string out;
  out.reserve(encoded_length(f));
  // An empty envelope and a zero push_class are left out, as they are the defaults. The optional
  // strings are written even when empty, so that being present survives the round trip.
  if (!f.envelope.empty()) put_bytes(out, 0x0A, f.envelope);
  if (f.target_device_uuid) put_bytes(out, 0x12, *f.target_device_uuid);
  if (f.source_device_uuid) put_bytes(out, 0x1A, *f.source_device_uuid);
  if (f.push_class != 0) {
    out.push_back(0x20);
    put_varint(out, push_class_wire(f.push_class));
  }
  return out;
}

Result<Frame> decode_frame(std::string_view bytes) {
  Frame f;
  Reader r(bytes);
  auto text_field = [&](const char* name) -> Result<std::string> {
    auto v = r.length_delimited();
    if (!v) return fail(v.error());
    if (!utf8::is_valid(*v)) return fail(std::string("invalid UTF-8 in ") + name);
    return std::string(*v);
  };
  // A field that occurs again replaces the earlier value, so the last one wins.
  while (!r.done()) {
    auto key = r.read_key();
    if (!key) return fail("decode Frame: " + key.error());
    const auto [tag, wire_type] = *key;
    const bool known = tag >= 1 && tag <= 4;
    if (known && wire_type != (tag == 4 ? 0u : 2u))
      return fail("decode Frame: field " + std::to_string(tag) + " has wire type " + std::to_string(wire_type));
    switch (known ? tag : 0) {
      case 1: {
        auto v = r.length_delimited();
        if (!v) return fail("decode Frame: " + v.error());
        f.envelope.assign(*v);
        break;
      }
      case 2:
      case 3: {
        auto v = text_field(tag == 2 ? "target_device_uuid" : "source_device_uuid");
        if (!v) return fail("decode Frame: " + v.error());
        (tag == 2 ? f.target_device_uuid : f.source_device_uuid) = std::move(*v);
        break;
      }
      case 4: {
        auto v = r.varint();
        if (!v) return fail("decode Frame: " + v.error());
        // Keeps the low 32 bits, which undoes the sign extension: the ten-byte form of -1 comes
        // back as -1.
        f.push_class = static_cast<int32_t>(static_cast<uint32_t>(*v));
        break;
      }
      default:
        if (auto s = r.skip(wire_type, tag, 0); !s) return fail("decode Frame: " + s.error());
    }
  }
  return f;
}

}  // namespace nimbet::relay
