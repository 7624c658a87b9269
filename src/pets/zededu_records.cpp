/*
 * Turns the JSON text of a pet folder's files into structs and back, and builds the JSON of the
 * pet list entries. A parser hands the text and a static field table to the core JSON reader,
 * which checks keys, types and nulls; after that it only copies values. A table and the code that
 * copies from it must therefore name the same keys with the same types. The writers use
 * ordered_json, which keeps insertion order, so the order of the assignments is the order of the
 * keys in the text.
 */
#include "pets/zededu_records.h"

#include "core/json_write.h"
#include "core/utf8.h"

namespace nimbet::pets {

namespace {

using json::IntType;
using OJson = nlohmann::ordered_json;

// Optional with a default value: may be left out, may not be null.
json::FieldSpec defaulted(json::FieldSpec f) {
  f.null_is_absent = false;
  return f;
}

// The key is empty because array elements have none. Marking the element as required makes a null
// inside the list an error instead of a skipped entry.
const json::FieldSpec& text_element() {
  static const json::FieldSpec f = json::str("", true);
  return f;
}

// `"author": null` reads as no author, but `"description": null` or `"states": null` fails the
// whole pet.json; leaving those two out gives an empty text and an empty list.
const json::RecordSpec& pet_meta_spec() {
  static const json::RecordSpec spec{
      "PetMeta",
      {json::str("id", true), json::str("displayName", true), defaulted(json::str("description")),
       json::str("spritesheetPath"), json::str("author"), json::integer("frameWidth", IntType::U32),
       json::integer("frameHeight", IntType::U32), json::integer("fps", IntType::U32),
       defaulted(json::array("states", text_element()))}};
  return spec;
}

const json::RecordSpec& sync_info_spec() {
  static const json::RecordSpec spec{
      "PetSyncInfo",
      {json::str("fingerprint", true), json::integer("user_pet_id", IntType::I64, true),
       json::integer("pet_config_id", IntType::I64, true), json::str("source_url"), json::str("oss_url"),
       json::str("zip_password"), json::str("owner_account_id")}};
  return spec;
}

const json::RecordSpec& builtin_info_spec() {
  static const json::RecordSpec spec{"BuiltinPetInfo", {json::str("fingerprint")}};
  return spec;
}

// Call this only on a value the reader has passed: get throws on a wrong type and does not check
// integer ranges, so 4294967296 read as uint32_t would become 0. The IntType in the table is what
// prevents that.
template <class T>
std::optional<T> opt(const json::Json& v, const char* key) {
  if (auto it = v.find(key); it != v.end()) return it->get<T>();
  return std::nullopt;
}

template <class T>
OJson or_null(const std::optional<T>& v) {
  return v ? OJson(*v) : OJson(nullptr);
}

}  // namespace

const json::FieldSpec& string_list_field() {
  static const json::FieldSpec f = json::array("", text_element(), true);
  return f;
}

// Only the shape is checked here. Whether the id can serve as a folder name is a separate
// question, answered by is_valid_pet_id.
Result<PetMeta> parse_pet_meta(std::string_view bytes) {
  auto v = json::read_record(bytes, pet_meta_spec());
  if (!v) return fail(std::move(v.error()));
  PetMeta m;
  m.id = v->at("id").get<std::string>();
  m.display_name = v->at("displayName").get<std::string>();
  m.description = opt<std::string>(*v, "description").value_or("");
  m.spritesheet_path = opt<std::string>(*v, "spritesheetPath");
  m.author = opt<std::string>(*v, "author");
  m.frame_width = opt<uint32_t>(*v, "frameWidth");
  m.frame_height = opt<uint32_t>(*v, "frameHeight");
  m.fps = opt<uint32_t>(*v, "fps");
  m.states = opt<std::vector<std::string>>(*v, "states").value_or(std::vector<std::string>{});
  return m;
}

Result<PetSyncInfo> parse_pet_sync_info(std::string_view text) {
  auto v = json::read_record(text, sync_info_spec());
  if (!v) return fail(std::move(v.error()));
  PetSyncInfo s;
  s.fingerprint = v->at("fingerprint").get<std::string>();
  s.user_pet_id = v->at("user_pet_id").get<int64_t>();
  s.pet_config_id = v->at("pet_config_id").get<int64_t>();
  s.source_url = opt<std::string>(*v, "source_url");
  s.oss_url = opt<std::string>(*v, "oss_url");
  s.zip_password = opt<std::string>(*v, "zip_password");
  s.owner_account_id = opt<std::string>(*v, "owner_account_id");
  return s;
}

Result<BuiltinPetInfo> parse_builtin_info(std::string_view text) {
  auto v = json::read_record(text, builtin_info_spec());
  if (!v) return fail(std::move(v.error()));
  return BuiltinPetInfo{opt<std::string>(*v, "fingerprint")};
}

Result<std::vector<std::string>> parse_deleted_builtins(std::string_view text) {
  auto v = json::read_value(text, string_list_field());
  if (!v) return fail(std::move(v.error()));
  return v->get<std::vector<std::string>>();
}

OJson pet_meta_json(const PetMeta& m) {
  OJson o = OJson::object();
  o["id"] = m.id;
  o["displayName"] = m.display_name;
  o["description"] = m.description;
  o["spritesheetPath"] = or_null(m.spritesheet_path);
  o["author"] = or_null(m.author);
  o["frameWidth"] = or_null(m.frame_width);
  o["frameHeight"] = or_null(m.frame_height);
  o["fps"] = or_null(m.fps);
  // Set before the loop so that a pet without states gets []; with push_back alone the value would
  // stay null.
  o["states"] = OJson::array();
  for (const auto& s : m.states) o["states"].push_back(s);
  return o;
}

// Absent values are written as null rather than left out. parse_pet_sync_info takes null as
// absent, so a record survives being written and read again.
OJson pet_sync_info_json(const PetSyncInfo& s) {
  OJson o = OJson::object();
  o["fingerprint"] = s.fingerprint;
  o["user_pet_id"] = s.user_pet_id;
  o["pet_config_id"] = s.pet_config_id;
  o["source_url"] = or_null(s.source_url);
  o["oss_url"] = or_null(s.oss_url);
  o["zip_password"] = or_null(s.zip_password);
  o["owner_account_id"] = or_null(s.owner_account_id);
  return o;
}

OJson installed_pet_json(const InstalledPet& p) {
  OJson o = OJson::object();
  o["meta"] = pet_meta_json(p.meta);
  // A folder name on Linux is raw bytes and need not be UTF-8, while JSON text must be. The result
  // is for display and may not lead back to the folder.
  o["path"] = utf8::lossy(p.path.native());
  o["installed"] = p.installed;
  o["builtin"] = p.builtin;
  // Unlike the optional fields inside the records, `sync` is left out altogether when the pet has
  // no link, so a reader must test for the key, not for null.
  if (p.sync) o["sync"] = pet_sync_info_json(*p.sync);
  return o;
}

std::string pet_sync_info_pretty(const PetSyncInfo& info) { return json::pretty(pet_sync_info_json(info)); }

std::string builtin_info_pretty(const BuiltinPetInfo& info) {
  OJson o = OJson::object();
  o["fingerprint"] = or_null(info.fingerprint);
  return json::pretty(o);
}

std::string deleted_builtins_pretty(const std::vector<std::string>& fingerprints) {
  return json::pretty(OJson(fingerprints));
}

std::string write_pet_list_entry(const InstalledPet& pet) { return json::compact(installed_pet_json(pet)); }

std::string write_pet_list(const std::vector<InstalledPet>& pets) {
  OJson a = OJson::array();
  for (const auto& p : pets) a.push_back(installed_pet_json(p));
  return json::compact(a);
}

// All or nothing: a pet that lists only "idle" gets just that one, and the defaults are not merged
// in. The upload registration sends this result too, so a change here also changes what the
// account service is told.
std::vector<std::string> default_pet_states(const PetMeta& meta) {
  if (!meta.states.empty()) return meta.states;
  return {"idle", "running-right", "running-left", "waving", "jumping", "failed", "waiting", "running", "review"};
}

}  // namespace nimbet::pets
