// The strict record reader with the hook-event record and with one record that uses every
// field kind: any text is either refused with a positioned error or read into a value that
// holds only declared fields of the declared kinds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json_reader.h"
#include "fuzz_check.h"
#include "state/hook_event.h"

namespace {

using namespace nimbet;

// "name" is the required field and "n" the optional one; the map check in the target relies on
// that.
const json::RecordSpec& inner_spec() {
  static const json::RecordSpec spec{"Inner", {json::str("name", true), json::integer("n", json::IntType::I8)}};
  return spec;
}

// Built on the first call and shared by all later inputs. The list element and the map value have
// empty names because they describe values without a fixed key.
const json::RecordSpec& every_kind_spec() {
  static const json::FieldSpec element = json::integer("", json::IntType::U16);
  static const json::FieldSpec record_element = json::record("", inner_spec());
  static const json::RecordSpec spec{
      "EveryKind",
      {json::str("s", true), json::boolean("b"), json::integer("i8", json::IntType::I8),
       json::integer("i16", json::IntType::I16), json::integer("i32", json::IntType::I32),
       json::integer("i64", json::IntType::I64), json::integer("u8", json::IntType::U8),
       json::integer("u16", json::IntType::U16), json::integer("u32", json::IntType::U32),
       json::integer("u64", json::IntType::U64), json::floating("f"), json::any("a"), json::record("r", inner_spec()),
       json::array("list", element), json::map("m", record_element)}};
  return spec;
}

// Used for both specs: a refusal must say where in the text it happened.
void check_refusal(const std::string& error) { FUZZ_CHECK(error.find(" at line ") != std::string::npos); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The two specs read the same text independently, so a refusal here does not end the run.
  auto hook = json::read_record(text, state::raw_hook_event_spec());
  if (hook) {
    FUZZ_CHECK(hook->is_object());
    // contains comes first because operator[] on a missing key would add a null to the object.
    FUZZ_CHECK(hook->contains("source") && (*hook)["source"].is_string());
    auto event = state::raw_hook_event_from_json(*hook);
    // A JSON null must come out as an absent tool_input, never as an optional that holds null.
    if (event.tool_input) FUZZ_CHECK(!event.tool_input->is_null());
  } else {
    check_refusal(hook.error());
  }

  auto every = json::read_record(text, every_kind_spec());
  if (!every) {
    check_refusal(every.error());
    return 0;
  }
  // "s" is required, so it is read without asking first; the optional fields below are tested for
  // presence before their kind.
  FUZZ_CHECK(every->is_object() && (*every)["s"].is_string());
  if (every->contains("u8")) FUZZ_CHECK((*every)["u8"].is_number_integer() && (*every)["u8"].get<int64_t>() <= 255);
  if (every->contains("i8")) {
    // Read as 64 bits so that a value out of range stays visible: 200 narrowed to 8 bits would
    // turn into -56 and pass.
    const int64_t v = (*every)["i8"].get<int64_t>();
    FUZZ_CHECK(v >= -128 && v <= 127);
  }
  if (every->contains("b")) FUZZ_CHECK((*every)["b"].is_boolean());
  if (every->contains("list")) {
    // The elements are declared U16, so each must lie in 0 to 65535.
    for (const auto& e : (*every)["list"]) FUZZ_CHECK(e.is_number_integer() && e.get<int64_t>() >= 0 && e.get<int64_t>() <= 65535);
  }
  if (every->contains("m")) {
    // Map keys are free, but each value is an Inner record and so must hold its required "name".
    for (const auto& [k, v] : (*every)["m"].items()) FUZZ_CHECK(v.is_object() && v.contains("name"));
  }
  return 0;
}
