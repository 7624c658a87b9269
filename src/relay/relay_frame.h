// The relay's message, Frame, and its wire form (protobuf, package "relay"). The codec is
// written out here rather than generated: the generated parser would keep a known field with
// the wrong wire type as an unknown field, where the relay protocol rejects the message.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace nimbet::relay {

inline constexpr std::string_view kHeartbeatTarget = "__nt_heartbeat__";
inline constexpr std::string_view kStreamMethod = "/relay.Relay/Stream";

struct Frame {
  std::string envelope;  // bytes
  std::optional<std::string> target_device_uuid;
  std::optional<std::string> source_device_uuid;
  int32_t push_class = 0;
  bool operator==(const Frame&) const = default;
};

Frame heartbeat_frame();

std::size_t encoded_length(const Frame& frame);
std::string encode_frame(const Frame& frame);
// The whole message or an error; nothing of a rejected message is returned.
Result<Frame> decode_frame(std::string_view bytes);

}  // namespace nimbet::relay
