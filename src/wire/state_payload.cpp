/*
 * Answers questions about a state payload and rewrites single members of it. Each function parses
 * the text afresh, so no state is shared, and text that does not parse becomes a discarded value
 * that the helpers accept like any other non-object. The keyframe functions combine the member
 * readers with a hash that ignores volatile members, so two payloads can be compared by content.
 */
#include "wire/state_payload.h"

#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace nimbet::wire {

namespace {

using Json = nlohmann::json;

// With exceptions turned off, bad text gives a discarded value instead of a throw; is_object is
// false for it, which is why the member readers need no check of their own.
Json parse(std::string_view payload) { return Json::parse(payload, nullptr, false); }

std::optional<std::string> string_member(const Json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool secondary_member(const Json& v) {
  if (!v.is_object()) return false;
  auto it = v.find("secondary");
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// Left out of the hash so that a change in these alone keeps the fingerprint:
// {"state":"done","ts":5} and {"ts":9,"state":"done"} both hash as {"state":"done"}.
constexpr std::array kVolatile = {"ts",         "cmd",        "msg",     "msg_kind",
                                  "src_abbr",   "turn_start", "turn_id", "pending_approvals"};

// Consumes `v`: the volatile members are erased before hashing.
uint64_t fingerprint_of(Json& v, std::string_view payload) {
  if (v.is_discarded()) return text::fnv1a64(payload);
  if (v.is_object()) {
    for (const char* k : kVolatile) v.erase(k);
  }
  return text::fnv1a64(v.dump());
}

// The facts apart from the fingerprint.
KeyframeFacts member_facts(const Json& v) {
  KeyframeFacts out;
  out.session_id = string_member(v, "session_id");
  out.state = string_member(v, "state");
  out.secondary = secondary_member(v);
  return out;
}

std::string written(const Json& v) { return v.dump() + "\n"; }

}  // namespace

uint8_t push_class_of_state(std::string_view payload) {
  const Json v = parse(payload);
  if (!v.is_object()) return 0;
  // The prompt is looked at before the state, so a payload with state "done" and a prompt object
  // gives 1, not 2.
  if (auto p = v.find("prompt"); p != v.end() && !p->is_null()) return 1;
  auto s = v.find("state");
  if (s == v.end() || !s->is_string()) return 0;
  const auto& state = s->get_ref<const std::string&>();
  if (state == "approval") return 1;
  if (state == "done") return 2;
  if (state == "error") return 3;
  return 0;
}

std::optional<std::string> payload_session_id(std::string_view payload) {
  return string_member(parse(payload), "session_id");
}

std::optional<std::string> payload_state(std::string_view payload) { return string_member(parse(payload), "state"); }

bool payload_is_secondary(std::string_view payload) { return secondary_member(parse(payload)); }

std::string state_secondary_flag(std::string_view payload, bool secondary) {
  Json v = parse(payload);
  if (v.is_discarded()) return std::string(payload);
  if (v.is_object()) v["secondary"] = secondary;
  return written(v);
}

std::string state_transcript_fields(std::string_view payload) {
  Json v = parse(payload);
  if (v.is_discarded()) return std::string(payload);
  if (v.is_object()) {
    v["transcript_message_text"] = nullptr;
    v["transcript_message_role"] = nullptr;
    v["last_user_message"] = nullptr;
  }
  return written(v);
}

uint64_t keyframe_fingerprint(std::string_view payload) {
  Json v = parse(payload);
  return fingerprint_of(v, payload);
}

KeyframeFacts keyframe_facts(Json& payload, std::string_view text) {
  if (!payload.is_object()) return keyframe_facts(text);
  // The volatile members are set aside for the hash and put back after.
  auto& members = payload.get_ref<Json::object_t&>();
  // Extracting the map nodes moves the members out and back without copying their values.
  std::vector<Json::object_t::node_type> aside;
  for (const char* k : kVolatile) {
    if (auto it = members.find(k); it != members.end()) aside.push_back(members.extract(it));
  }
  std::optional<std::string> hashed;
  try {
    hashed = payload.dump();
  } catch (const Json::type_error&) {
    // Invalid UTF-8, which the written text carries replaced: read the text instead.
  }
  // This has to run before either return below, also after a failed dump, or the caller's payload
  // would lose its volatile members.
  for (auto& node : aside) members.insert(std::move(node));
  if (!hashed) return keyframe_facts(text);
  KeyframeFacts out = member_facts(payload);
  out.fingerprint = text::fnv1a64(*hashed);
  return out;
}

KeyframeFacts keyframe_facts(std::string_view payload) {
  Json v = parse(payload);
  KeyframeFacts out = member_facts(v);
  out.fingerprint = fingerprint_of(v, payload);
  return out;
}

}  // namespace nimbet::wire
