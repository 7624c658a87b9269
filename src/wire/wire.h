// The formats of the phone link, as pure functions: the phone's messages (`BleMessage`, read
// from JSON or from a protobuf `Command`) and the protobuf messages the desktop sends.
// The generated protobuf classes are only declared here; include "proto/tandri.pb.h" in the
// .cpp that touches their fields.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace tandri {
class Command;
class StateFrame;
class StateBatch;
class TerminalControlResult;
class TerminalPickerOptions;
class SetActivePet;
}  // namespace tandri

namespace nimbet::wire {

// Values of the int32 enumeration fields of `tandri::StateFrame`; `state` carries
// state::SessionState.
enum class MessageRole : int32_t { Other = 0, Assistant = 1, User = 2 };
enum class MessageKind : int32_t { Other = 0, Assistant = 1, Tool = 2 };

// The fourteen kinds of message from the phone, in their fixed order (the variant index is
// the kind's index). Every text is UTF-8 of any length, "" included.
struct ApprovalResponse {
  std::string id;
  std::string decision;
  bool operator==(const ApprovalResponse&) const = default;
};
struct HelloAck {
  std::string mac;
  std::string nonce;
  std::optional<std::string> account_id;
  bool operator==(const HelloAck&) const = default;
};
struct Pair {
  std::string mac;
  std::string nonce;
  std::optional<std::string> account_id;
  bool operator==(const Pair&) const = default;
};
struct HsError {
  std::string reason;
  bool operator==(const HsError&) const = default;
};
struct Disconnect {
  std::string reason;
  bool operator==(const Disconnect&) const = default;
};
struct TerminalSend {
  std::string request_id;
  std::string ai_session_id;
  std::string text;
  bool operator==(const TerminalSend&) const = default;
};
struct TerminalSlash {
  std::string request_id;
  std::string ai_session_id;
  std::string command;
  bool operator==(const TerminalSlash&) const = default;
};
struct TerminalCancel {
  std::string request_id;
  std::string ai_session_id;
  bool operator==(const TerminalCancel&) const = default;
};
struct TerminalPickerOpen {
  std::string request_id;
  std::string ai_session_id;
  std::string command;
  bool operator==(const TerminalPickerOpen&) const = default;
};
struct TerminalPickerSelect {
  std::string request_id;
  std::string ai_session_id;
  int32_t index = 0;
  bool operator==(const TerminalPickerSelect&) const = default;
};
struct TerminalPickerCancel {
  std::string request_id;
  std::string ai_session_id;
  bool operator==(const TerminalPickerCancel&) const = default;
};
struct ResyncRequest {
  std::string session_id;
  uint64_t after_ts = 0;
  bool operator==(const ResyncRequest&) const = default;
};
struct HistoryPull {
  std::string session_id;
  uint64_t before_ts = 0;
  uint32_t limit = 0;
  bool operator==(const HistoryPull&) const = default;
};
struct SetActivePet {
  std::string pet_id;
  int64_t user_pet_id = 0;
  bool operator==(const SetActivePet&) const = default;
};

using BleMessage =
    std::variant<ApprovalResponse, HelloAck, Pair, HsError, Disconnect, TerminalSend, TerminalSlash, TerminalCancel,
                 TerminalPickerOpen, TerminalPickerSelect, TerminalPickerCancel, ResyncRequest, HistoryPull,
                 SetActivePet>;

// The kind's tag, the value of `type` ("hs_error").
std::string_view ble_message_tag(const BleMessage& message);

// One JSON text from the phone: an object tagged by "type" (members in any order, other
// members ignored) or an array [tag, fields...]. Nothing when it is not exactly one valid
// message; no error text, no log line.
std::optional<BleMessage> parse_ble_message(std::string_view bytes);

// Compact JSON: "type" first, then the fields in declaration order; an absent account_id is
// null. `parse_ble_message` reads it back to the same value.
std::string ble_message_to_json(const BleMessage& message);

// A `Command` from the phone (the plaintext payload of envelope type 4). Refused whole when it
// breaks the wire format anywhere, a field the schema defines included (wrong wire type,
// invalid UTF-8), even in a body that a later body replaced.
Result<tandri::Command> decode_command(std::string_view bytes);

// The plaintext payload of an envelope of type 4 as the message of its body's kind; the six
// terminal kinds take the Command's request_id, the others drop it. None when the Command does
// not decode or carries no body.
std::optional<BleMessage> command_to_message(std::string_view bytes);

// Encoders of what the desktop sends; they cannot fail.
std::string encode(const tandri::StateFrame& message);
std::string encode(const tandri::StateBatch& message);
std::string encode(const tandri::TerminalControlResult& message);
std::string encode(const tandri::TerminalPickerOptions& message);
std::string encode(const tandri::SetActivePet& message);

// One state payload as a frame, key by key; a key of the wrong JSON type gives that field's
// default, and a payload that is not an object gives an empty frame. Never fails.
tandri::StateFrame state_json_to_frame(const nlohmann::json& payload);

// The payloads converted in order and encoded as one `StateBatch`.
std::string encode_state_batch(const std::vector<nlohmann::json>& payloads);

}  // namespace nimbet::wire
