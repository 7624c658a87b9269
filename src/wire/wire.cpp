/*
 * Translates between the phone link's bytes and the program's own types. JSON messages enter
 * through parse_ble_message, which finds the tag and then reads the fields by the same tables that
 * ble_message_to_json writes from. Protobuf commands enter through decode_command, and
 * command_to_message turns them into the same BleMessage variant. In the other direction
 * state_json_to_frame makes a StateFrame from a state payload, and encode gives its bytes. An
 * incoming message is refused whole at its first bad field, while a state payload is read
 * leniently, a member of the wrong type counting as missing.
 */
#include "wire/wire.h"

#include <array>
#include <limits>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format_lite.h>
#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "core/json_write.h"
#include "core/log.h"
#include "proto/tandri.pb.h"
#include "state/state_engine.h"
#include "tools/tool_profiles.h"

namespace nimbet::wire {

namespace {

using Json = nlohmann::json;

// ---- BleMessage: one table of fields per kind drives both the reader and the writer.

template <class T, class M>
struct Field {
  // Used by the object form and by the writer; the array form goes by position and ignores it.
  std::string_view key;
  M T::*member;
};
// Deduces both types from the member pointer, so that a table entry has to give only the key and
// the member.
template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member};
}

// Declared without a body, so a message type in BleMessage that has no table below fails to
// compile instead of being skipped at run time.
template <class T>
struct Kind;

// The order of the fields in a table is part of the format: it sets the positions in the array
// form and the order in which the writer puts them out. Reordering the entries changes what an
// array means.
#define NIMBET_KIND(Type, tag_text, ...)                          \
  template <>                                                     \
  struct Kind<Type> {                                             \
    static constexpr std::string_view tag = tag_text;             \
    static constexpr auto fields() { return std::tuple{__VA_ARGS__}; } \
  }

// As an array this is ["approval_response", id, decision]; as an object the members may come in
// any order.
NIMBET_KIND(ApprovalResponse, "approval_response", field("id", &ApprovalResponse::id),
            field("decision", &ApprovalResponse::decision));
NIMBET_KIND(HelloAck, "hello_ack", field("mac", &HelloAck::mac), field("nonce", &HelloAck::nonce),
            field("account_id", &HelloAck::account_id));
NIMBET_KIND(Pair, "pair", field("mac", &Pair::mac), field("nonce", &Pair::nonce),
            field("account_id", &Pair::account_id));
NIMBET_KIND(HsError, "hs_error", field("reason", &HsError::reason));
NIMBET_KIND(Disconnect, "disconnect", field("reason", &Disconnect::reason));
NIMBET_KIND(TerminalSend, "terminal_send", field("request_id", &TerminalSend::request_id),
            field("ai_session_id", &TerminalSend::ai_session_id), field("text", &TerminalSend::text));
NIMBET_KIND(TerminalSlash, "terminal_slash", field("request_id", &TerminalSlash::request_id),
            field("ai_session_id", &TerminalSlash::ai_session_id), field("command", &TerminalSlash::command));
NIMBET_KIND(TerminalCancel, "terminal_cancel", field("request_id", &TerminalCancel::request_id),
            field("ai_session_id", &TerminalCancel::ai_session_id));
NIMBET_KIND(TerminalPickerOpen, "terminal_picker_open", field("request_id", &TerminalPickerOpen::request_id),
            field("ai_session_id", &TerminalPickerOpen::ai_session_id),
            field("command", &TerminalPickerOpen::command));
NIMBET_KIND(TerminalPickerSelect, "terminal_picker_select", field("request_id", &TerminalPickerSelect::request_id),
            field("ai_session_id", &TerminalPickerSelect::ai_session_id),
            field("index", &TerminalPickerSelect::index));
NIMBET_KIND(TerminalPickerCancel, "terminal_picker_cancel", field("request_id", &TerminalPickerCancel::request_id),
            field("ai_session_id", &TerminalPickerCancel::ai_session_id));
NIMBET_KIND(ResyncRequest, "resync_request", field("session_id", &ResyncRequest::session_id),
            field("after_ts", &ResyncRequest::after_ts));
NIMBET_KIND(HistoryPull, "history_pull", field("session_id", &HistoryPull::session_id),
            field("before_ts", &HistoryPull::before_ts), field("limit", &HistoryPull::limit));
NIMBET_KIND(SetActivePet, "set_active_pet", field("pet_id", &SetActivePet::pet_id),
            field("user_pet_id", &SetActivePet::user_pet_id));

#undef NIMBET_KIND

constexpr std::size_t kKinds = std::variant_size_v<BleMessage>;

// Lists the tags in the order of the variant's alternatives, so that one number serves as variant
// index, tag index and the kind passed to read_kind.
template <std::size_t... I>
constexpr std::array<std::string_view, kKinds> tags_of(std::index_sequence<I...>) {
  return {Kind<std::variant_alternative_t<I, BleMessage>>::tag...};
}
constexpr auto kTags = tags_of(std::make_index_sequence<kKinds>{});

// A field's value from JSON: a string field only from a string; account_id also from null
// (or absence); an integer only from an integer literal in the field's range.
bool take(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}
// Null clears the value and counts as success, which lets the "null" that write_value puts out be
// read back.
bool take(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}
// The parser stores a non-negative literal as unsigned and a negative one as signed, so both are
// tried. The unsigned test comes first because is_number_integer is true for both. For an int32_t
// field 2147483647 is taken and 2147483648 refused; 3.0 is a floating-point number and is refused
// for every integer type.
template <class I>
  requires std::is_integral_v<I>
bool take(const Json& v, I& out) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<uint64_t>();
    if (!std::in_range<I>(n)) return false;
    out = static_cast<I>(n);
    return true;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<int64_t>();
    if (!std::in_range<I>(n)) return false;
    out = static_cast<I>(n);
    return true;
  }
  return false;
}

template <class M>
constexpr bool kMayBeMissing = std::is_same_v<M, std::optional<std::string>>;

// Object form: the kept members (type excluded) matched by exact key.
template <class T>
std::optional<BleMessage> from_members(const std::vector<json::Member>& members) {
  // A refused field may leave the message half filled; it is then dropped and never handed out.
  T message;
  bool ok = true;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          const json::Member* found = nullptr;
          // Scans to the end instead of stopping at the first match, since only that shows a
          // repeated key. Members that belong to no field are passed over.
          for (const auto& m : members) {
            if (m.key != fd.key) continue;
            if (found) return false;  // a field given twice
            found = &m;
          }
          using M = std::remove_reference_t<decltype(message.*fd.member)>;
          // Only an optional string may be left out, and it then stays empty. A missing field of
          // any other type refuses the message.
          if (!found) return kMayBeMissing<M>;
          return take(found->value, message.*fd.member);
        };
        ok = (one(f) && ...);
      },
      Kind<T>::fields());
  if (!ok) return std::nullopt;
  return BleMessage{std::move(message)};
}

// Array form: the fields by position after the tag, every one of them present.
template <class T>
std::optional<BleMessage> from_array(const Json& array) {
  // The length must match exactly. terminal_picker_select has three fields, so its array has four
  // elements with the tag. An optional field cannot be left out here: it has to be given as null.
  constexpr std::size_t count = std::tuple_size_v<decltype(Kind<T>::fields())>;
  if (array.size() != count + 1) return std::nullopt;
  T message;
  bool ok = true;
  std::size_t at = 1;
  // The && fold runs from left to right, so each at++ meets the field of the same position, and
  // the first mismatch ends the reading.
  std::apply([&](const auto&... f) { ok = (take(array[at++], message.*f.member) && ...); }, Kind<T>::fields());
  if (!ok) return std::nullopt;
  return BleMessage{std::move(message)};
}

template <std::size_t I = 0, class Source>
std::optional<BleMessage> read_kind(std::size_t kind, const Source& source) {
  if constexpr (I < kKinds) {
    using T = std::variant_alternative_t<I, BleMessage>;
    if (kind != I) return read_kind<I + 1>(kind, source);
    if constexpr (std::is_same_v<Source, Json>) {
      return from_array<T>(source);
    } else {
      return from_members<T>(source);
    }
  } else {
    // Ends the recursion for a number past the last alternative; kind_of_tag does not produce one.
    return std::nullopt;
  }
}

// The result is the index of the alternative in BleMessage. Tags are compared exactly, so another
// letter case is an unknown tag.
std::optional<std::size_t> kind_of_tag(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& tag = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kKinds; ++i) {
    if (kTags[i] == tag) return i;
  }
  return std::nullopt;
}

void write_value(std::string& out, const std::string& v) { out += json::quote(v); }
void write_value(std::string& out, const std::optional<std::string>& v) {
  out += v ? json::quote(*v) : std::string("null");
}
template <class I>
  requires std::is_integral_v<I>
void write_value(std::string& out, I v) {
  out += std::to_string(v);
}

// ---- protobuf

void route_protobuf_log(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
  // The parser complains about what the phone sent (invalid UTF-8, for one): that is the
  // peer's fault, and the caller reports the failed decode itself.
  auto logger = log::get("app_lib::wire");
  if (level == google::protobuf::LOGLEVEL_FATAL) logger->error("protobuf: {} ({}:{})", message, file, line);
  else logger->debug("protobuf: {} ({}:{})", message, file, line);
}

// The log handler is a process-wide setting of protobuf, so it is installed once even when several
// threads decode their first command together.
void install_protobuf_log_route() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&route_protobuf_log); });
}

using google::protobuf::Descriptor;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;
using google::protobuf::internal::WireFormatLite;

WireFormatLite::WireType wire_type_of(const UnknownField& f) {
  switch (f.type()) {
    case UnknownField::TYPE_VARINT: return WireFormatLite::WIRETYPE_VARINT;
    case UnknownField::TYPE_FIXED32: return WireFormatLite::WIRETYPE_FIXED32;
    case UnknownField::TYPE_FIXED64: return WireFormatLite::WIRETYPE_FIXED64;
    case UnknownField::TYPE_LENGTH_DELIMITED: return WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
    case UnknownField::TYPE_GROUP: return WireFormatLite::WIRETYPE_START_GROUP;
  }
  // Reached only for a type outside the cases above. No field type of a schema maps to an
  // end-group tag, so the comparison in wire_types_match then fails.
  return WireFormatLite::WIRETYPE_END_GROUP;
}

// The generated parser keeps a known field that comes with another wire type as an unknown
// field and drops a body that a later body replaces. Walk every field on the wire instead:
// each occurrence of a defined number must have its field's wire type, in the Command and in
// every body given.
bool wire_types_match(const Descriptor& schema, const std::string& bytes) {
  // Parsed without the schema, the set keeps every occurrence of every field, including those that
  // a later one replaces in the real message.
  UnknownFieldSet fields;
  if (!fields.ParseFromString(bytes)) return false;
  for (int i = 0; i < fields.field_count(); ++i) {
    const UnknownField& f = fields.field(i);
    const auto* fd = schema.FindFieldByNumber(f.number());
    // A number the schema does not define is no error; decode_command discards such fields
    // afterwards.
    if (fd == nullptr) continue;
    const auto want = WireFormatLite::WireTypeForFieldType(static_cast<WireFormatLite::FieldType>(fd->type()));
    if (wire_type_of(f) != want) return false;
    // The wire type check above has to come first, since length_delimited() may be read only from
    // a length-delimited field. The recursion then applies the same rule to the fields inside the
    // body.
    if (fd->message_type() != nullptr && !wire_types_match(*fd->message_type(), f.length_delimited())) return false;
  }
  return true;
}

template <class M>
std::string encode_message(const M& message) {
  // SerializeToString sizes the output once from ByteSizeLong.
  std::string out;
  message.SerializeToString(&out);
  return out;
}

// ---- state payload → StateFrame

const Json* member(const Json& object, const char* key) {
  // The pointer leads into the object, so it holds only while that object lives and keeps the
  // member.
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}
// Null stands both for a missing member and for one that is not a string, so callers need a single
// test.
const std::string* string_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}
bool bool_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}
// An integer member that fits int64.
std::optional<int64_t> i64_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  int64_t n = 0;
  // A fraction, a string or a number beyond the range is treated like a missing member.
  if (!v || !take(*v, n)) return std::nullopt;
  return n;
}
// A non-negative integer member.
std::optional<uint64_t> u64_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  uint64_t n = 0;
  // A negative number does not fit and gives nothing, so -1 is not turned into a huge count.
  if (!v || !take(*v, n)) return std::nullopt;
  return n;
}

// The state engine's names, exactly; anything else is idle.
int32_t session_state_of(const std::string* text) {
  using state::SessionState;
  if (text) {
    // Counts through the enumerators from Idle to Offline, so these must stay contiguous and every
    // state must lie between them. The number found is also the one sent to the phone, so
    // renumbering them changes the format.
    for (auto i = static_cast<int>(SessionState::Idle); i <= static_cast<int>(SessionState::Offline); ++i) {
      if (*text == state::json_name(static_cast<SessionState>(i))) return i;
    }
  }
  return static_cast<int32_t>(SessionState::Idle);
}

// "user" and "assistant" for transcript roles, "tool" and "assistant" for message kinds.
int32_t role_of(const std::string& text) {
  if (text == "user") return static_cast<int32_t>(MessageRole::User);
  if (text == "assistant") return static_cast<int32_t>(MessageRole::Assistant);
  return static_cast<int32_t>(MessageRole::Other);
}
// Differs from role_of in its words: "user" is a role but no kind, and falls to Other here.
int32_t kind_of(const std::string& text) {
  if (text == "tool") return static_cast<int32_t>(MessageKind::Tool);
  if (text == "assistant") return static_cast<int32_t>(MessageKind::Assistant);
  return static_cast<int32_t>(MessageKind::Other);
}

// Each member is optional. One that is missing or has the wrong type leaves its field unset and
// does not affect the others.
void fill_prompt(const Json& p, tandri::ApprovalPrompt& out) {
  if (const auto* s = string_member(p, "id")) out.set_id(*s);
  if (const auto* s = string_member(p, "tool")) out.set_tool(*s);
  if (const auto* s = string_member(p, "hint")) out.set_hint(*s);
  if (auto n = i64_member(p, "timeout_secs")) out.set_timeout_secs(*n);
  if (auto n = i64_member(p, "deadline_ms")) out.set_deadline_ms(*n);
  if (const auto* s = string_member(p, "kind")) out.set_kind(*s);
  if (const auto* s = string_member(p, "question")) out.set_question(*s);
  if (const Json* options = member(p, "options"); options && options->is_array()) {
    for (const auto& o : *options) {
      // Elements that are not strings are dropped and later ones move up: ["yes", 1, "no"] gives
      // the two options "yes" and "no".
      if (o.is_string()) out.add_options(o.get<std::string>());
    }
  }
}

void fill_slash_command(const tools::SlashCommandEntry& e, tandri::SlashCommandEntry& out) {
  out.set_name(e.name);
  out.set_description(e.description);
  out.set_send_immediately(e.send_immediately);
  out.set_opens_picker(e.opens_picker);
  out.set_icon(e.icon);
}

}  // namespace

// The view points at a string literal, so it outlives the message.
std::string_view ble_message_tag(const BleMessage& message) { return kTags[message.index()]; }

std::optional<BleMessage> parse_ble_message(std::string_view bytes) {
  // The whitespace is skipped only to see which form follows; the parsers below still get the
  // whole text.
  std::size_t first = 0;
  while (first < bytes.size() && (bytes[first] == ' ' || bytes[first] == '\t' || bytes[first] == '\n' ||
                                  bytes[first] == '\r')) {
    ++first;
  }
  if (first < bytes.size() && bytes[first] == '[') {
    auto array = json::parse(bytes);
    // An empty array has to be refused before element 0 is read as the tag.
    if (!array || !array->is_array() || array->empty()) return std::nullopt;
    auto kind = kind_of_tag((*array)[0]);
    if (!kind) return std::nullopt;
    return read_kind(*kind, *array);
  }
  // The members come as a list, in which a repeated key can still be seen. That lets the loop
  // refuse a second type and from_members a second field.
  auto members = json::read_members(bytes);
  if (!members) return std::nullopt;
  const json::Member* type = nullptr;
  for (const auto& m : *members) {
    if (m.key != "type") continue;
    if (type) return std::nullopt;  // a second type, even the same tag
    type = &m;
  }
  if (!type) return std::nullopt;
  auto kind = kind_of_tag(type->value);
  if (!kind) return std::nullopt;
  return read_kind(*kind, *members);
}

// Writes the object form, the type first and then the fields in table order: a Disconnect with the
// reason "bye" becomes {"type":"disconnect","reason":"bye"}. Tags and keys go in unescaped, so
// those in the tables must need no escaping.
std::string ble_message_to_json(const BleMessage& message) {
  return std::visit(
      [](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        std::string out = "{\"type\":\"";
        out += Kind<T>::tag;
        out += '"';
        // The comma fold writes the fields one after another. Each starts with its own comma,
        // which is right even for the first because the type precedes it.
        std::apply(
            [&](const auto&... f) {
              ((out += ",\"", out += f.key, out += "\":", write_value(out, m.*f.member)), ...);
            },
            Kind<T>::fields());
        out += '}';
        return out;
      },
      message);
}

// Decodes in two passes over the same bytes. The generated parser fills the command, then
// wire_types_match looks for what that parser tolerates, and either one can refuse it. The log
// route is installed first so that complaints from the parse already go through it.
Result<tandri::Command> decode_command(std::string_view bytes) {
  install_protobuf_log_route();
  const std::string input(bytes);
  tandri::Command command;
  if (!command.ParseFromString(input)) return fail("decode command: not a valid Command");
  if (!wire_types_match(*tandri::Command::descriptor(), input))
    return fail("decode command: a field comes with the wrong wire type");
  command.DiscardUnknownFields();  // nothing the schema does not name is kept
  return command;
}

// Only the terminal commands carry the request id over; for the other bodies it is dropped, as
// their messages have no such field. There is no case for hello_ack, pair or hs_error, so those
// arrive as JSON only.
std::optional<BleMessage> command_to_message(std::string_view bytes) {
  auto decoded = decode_command(bytes);
  if (!decoded) return std::nullopt;
  const tandri::Command& c = *decoded;
  const std::string& rid = c.request_id();
  switch (c.body_case()) {
    case tandri::Command::kTerminalSend:
      return TerminalSend{rid, c.terminal_send().ai_session_id(), c.terminal_send().text()};
    case tandri::Command::kTerminalSlash:
      return TerminalSlash{rid, c.terminal_slash().ai_session_id(), c.terminal_slash().command()};
    case tandri::Command::kTerminalCancel:
      return TerminalCancel{rid, c.terminal_cancel().ai_session_id()};
    case tandri::Command::kTerminalPickerOpen:
      return TerminalPickerOpen{rid, c.terminal_picker_open().ai_session_id(), c.terminal_picker_open().command()};
    case tandri::Command::kTerminalPickerSelect:
      return TerminalPickerSelect{rid, c.terminal_picker_select().ai_session_id(), c.terminal_picker_select().index()};
    case tandri::Command::kTerminalPickerCancel:
      return TerminalPickerCancel{rid, c.terminal_picker_cancel().ai_session_id()};
    case tandri::Command::kApprovalResponse:
      return ApprovalResponse{c.approval_response().id(), c.approval_response().decision()};
    case tandri::Command::kHistoryPull:
      return HistoryPull{c.history_pull().session_id(), c.history_pull().before_ts(), c.history_pull().limit()};
    case tandri::Command::kResyncRequest:
      return ResyncRequest{c.resync_request().session_id(), c.resync_request().after_ts()};
    case tandri::Command::kDisconnect:
      return Disconnect{c.disconnect().reason()};
    case tandri::Command::kSetActivePet:
      return SetActivePet{c.set_active_pet().pet_id(), c.set_active_pet().user_pet_id()};
    // Also the outcome when the only body has a number the schema does not know, since unknown
    // fields were discarded.
    case tandri::Command::BODY_NOT_SET:
      break;
  }
  return std::nullopt;
}

std::string encode(const tandri::StateFrame& message) { return encode_message(message); }
std::string encode(const tandri::StateBatch& message) { return encode_message(message); }
std::string encode(const tandri::TerminalControlResult& message) { return encode_message(message); }
std::string encode(const tandri::TerminalPickerOptions& message) { return encode_message(message); }
std::string encode(const tandri::SetActivePet& message) { return encode_message(message); }

// Does not fail: a payload that is not an object gives a frame with default values. Strings are
// set only when present, whereas numbers and flags are always set, with 0 or false standing in for
// a missing or unusable member.
tandri::StateFrame state_json_to_frame(const nlohmann::json& p) {
  tandri::StateFrame f;
  if (!p.is_object()) return f;
  if (const auto* s = string_member(p, "session_id")) f.set_session_id(*s);
  // A missing state, like an unknown name, becomes idle.
  f.set_state(session_state_of(string_member(p, "state")));
  f.set_ts(i64_member(p, "ts").value_or(0));
  f.set_controllable(bool_member(p, "controllable"));
  // The low 32 bits, as the phone has always read this counter.
  f.set_pending_approvals(static_cast<uint32_t>(u64_member(p, "pending_approvals").value_or(0)));
  f.set_turn_start(bool_member(p, "turn_start"));
  f.set_seq(u64_member(p, "seq").value_or(0));
  f.set_secondary(bool_member(p, "secondary"));
  if (const auto* s = string_member(p, "transcript_message_id")) f.set_transcript_message_id(*s);
  if (const auto* s = string_member(p, "transcript_message_text")) f.set_transcript_message_text(*s);
  if (const auto* s = string_member(p, "transcript_message_role")) f.set_transcript_message_role(role_of(*s));
  if (const auto* s = string_member(p, "last_user_message_id")) f.set_last_user_message_id(*s);
  if (const auto* s = string_member(p, "last_user_message")) f.set_last_user_message(*s);
  if (const auto* s = string_member(p, "cmd")) f.set_cmd(*s);
  // An unknown kind is sent as Other, while a missing one leaves the field unset.
  if (const auto* s = string_member(p, "msg_kind")) f.set_msg_kind(kind_of(*s));
  if (const auto* s = string_member(p, "msg")) f.set_msg(*s);
  if (const auto* s = string_member(p, "src")) f.set_src(*s);
  if (const auto* s = string_member(p, "src_abbr")) f.set_src_abbr(*s);
  if (const auto* s = string_member(p, "cwd")) f.set_cwd(*s);
  if (const Json* list = member(p, "slash_commands"); list && list->is_array()) {
    // An element that is not an object still adds an entry, an empty one, so the list keeps its
    // length.
    for (const auto& e : tools::read_slash_command_entries(*list)) fill_slash_command(e, *f.add_slash_commands());
  }
  f.set_clear_slash_commands(bool_member(p, "clear_slash_commands"));
  if (const auto* s = string_member(p, "superseded_session_id")) f.set_superseded_session_id(*s);
  if (const auto* s = string_member(p, "turn_id")) f.set_turn_id(*s);
  if (const auto* s = string_member(p, "decision")) f.set_decision(*s);
  if (const auto* s = string_member(p, "tool_use_id")) f.set_tool_use_id(*s);
  // mutable_prompt creates the message, so an empty prompt object still counts as a prompt being
  // there. Null or any other type leaves it out.
  if (const Json* prompt = member(p, "prompt"); prompt && prompt->is_object()) fill_prompt(*prompt, *f.mutable_prompt());
  if (const auto* s = string_member(p, "device_uuid")) f.set_device_uuid(*s);
  if (const auto* s = string_member(p, "tool_command")) f.set_tool_command(*s);
  return f;
}

// The frames keep the order of the payloads, one for each; a payload that is not an object still
// takes its place as a default frame.
std::string encode_state_batch(const std::vector<nlohmann::json>& payloads) {
  tandri::StateBatch batch;
  batch.mutable_frames()->Reserve(static_cast<int>(payloads.size()));
  for (const auto& p : payloads) *batch.add_frames() = state_json_to_frame(p);
  return encode(batch);
}

}  // namespace nimbet::wire
