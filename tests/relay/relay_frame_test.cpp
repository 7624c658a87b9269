// The Frame codec: byte-exact encodings, the proto3 decoding rules, and agreement with the
// code protoc generates from proto/relay.proto.
#include <gtest/gtest.h>

#include "proto/relay.pb.h"
#include "relay/relay_frame.h"

namespace nimbet::relay {
namespace {

// Builds the string byte by byte, so zero bytes are kept where a plain literal would stop at the
// first one. Taking int avoids a narrowing error for values above 7F.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

Frame with_envelope(std::string env, int32_t push) {
  Frame f;
  f.envelope = std::move(env);
  f.push_class = push;
  return f;
}

TEST(RelayFrame, EncodesExactBytes) {
  // Each row is checked in both directions. In push class 1, 0A is field 1 with a length, 02 the
  // length, 05 00 the envelope, 20 field 4 as a varint and 01 its value. A negative push class is
  // widened to 64 bits first, so -1 takes ten bytes. A present but empty target is written as 12
  // 00, while default values write nothing.
  struct Case {
    const char* name;
    Frame frame;
    std::string wire;
  } cases[] = {
      {"heartbeat", heartbeat_frame(), bytes({0x12, 0x10}) + "__nt_heartbeat__"},
      {"push class 1", with_envelope(bytes({5, 0}), 1), bytes({0x0A, 0x02, 0x05, 0x00, 0x20, 0x01})},
      {"push class -1", with_envelope(bytes({5, 0}), -1),
       bytes({0x0A, 0x02, 0x05, 0x00, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"default", Frame{}, ""},
      {"empty target", Frame{.target_device_uuid = ""}, bytes({0x12, 0x00})},
      {"push class only", with_envelope("", 2), bytes({0x20, 0x02})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_frame(c.frame), c.wire);
    EXPECT_EQ(encoded_length(c.frame), c.wire.size());
    auto back = decode_frame(c.wire);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.frame);
  }
  // 16 is the length byte 10 in the heartbeat's expected encoding.
  EXPECT_EQ(heartbeat_frame().target_device_uuid->size(), 16u);
}

TEST(RelayFrame, DecodesByProto3Rules) {
  // An unknown varint field is skipped; the known ones keep their values.
  auto skipped = decode_frame(bytes({0x0A, 0x01, 0x07, 0x28, 0x96, 0x01, 0x20, 0x03}));
  ASSERT_TRUE(skipped);
  // Key 28 is field 5, and its value 96 01 (150) has to be consumed in full or the key 20 after it
  // would be misread.
  EXPECT_EQ(skipped->envelope, bytes({7}));
  EXPECT_EQ(skipped->push_class, 3);
  // A repeated field keeps its last occurrence.
  auto twice = decode_frame(bytes({0x0A, 0x01, 0x01, 0x0A, 0x02, 0x02, 0x03}));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->envelope, bytes({2, 3}));
  // Present and empty stays present.
  auto empty = decode_frame(bytes({0x1A, 0x00}));
  ASSERT_TRUE(empty);
  // Key 1A is field 3 with length 0. An empty text and an absent one mean different things here.
  EXPECT_EQ(empty->source_device_uuid, std::optional<std::string>(""));
  EXPECT_FALSE(empty->target_device_uuid);
}

TEST(RelayFrame, RejectsWholeMessage) {
  // An error anywhere rejects the message, even after good fields: the first case has a valid
  // envelope before a field 4 of the wrong wire type. The large key puts 10 hex at bit 28, which
  // gives 2 to the power of 32, one more than 32 bits can hold. A varint may have ten bytes at
  // most.
  const std::pair<const char*, std::string> cases[] = {
      {"tag 4 as bytes", bytes({0x0A, 0x01, 0x01, 0x22, 0x01, 0x00})},
      {"invalid UTF-8 in tag 2", bytes({0x12, 0x02, 0xC3, 0x28})},
      {"tag 0", bytes({0x02, 0x00})},
      {"wire type 6", bytes({0x0E})},
      {"wire type 7", bytes({0x0F})},
      {"key above 32 bits", bytes({0x80, 0x80, 0x80, 0x80, 0x10})},
      {"length past the end", bytes({0x0A, 0x05, 0x01})},
      {"varint of 11 bytes", bytes({0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"truncated varint", bytes({0x20, 0x80})},
  };
  for (const auto& [name, wire] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(decode_frame(wire));
  }
}

TEST(RelayFrame, AgreesWithGeneratedCode) {
  // The 3072-byte envelope needs a two-byte length (80 18), and -7 covers the long form of a
  // negative number.
  const Frame frames[] = {heartbeat_frame(), with_envelope(std::string(3072, '\x5A'), 3),
                          Frame{.envelope = "x", .target_device_uuid = "t", .source_device_uuid = "s", .push_class = -7}};
  for (const auto& f : frames) {
    ::relay::Frame g;
    ASSERT_TRUE(g.ParseFromString(encode_frame(f)));
    EXPECT_EQ(g.envelope(), f.envelope);
    EXPECT_EQ(g.has_target_device_uuid(), f.target_device_uuid.has_value());
    EXPECT_EQ(g.has_source_device_uuid(), f.source_device_uuid.has_value());
    EXPECT_EQ(g.push_class(), f.push_class);
    // Comparing the bytes as well shows that both encoders write the fields in the same order.
    EXPECT_EQ(g.SerializeAsString(), encode_frame(f));
  }
}

}  // namespace
}  // namespace nimbet::relay
