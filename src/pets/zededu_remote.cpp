#include "pets/zededu_remote.h"

namespace nimbet::pets {

namespace {

using json::IntType;

const json::RecordSpec& entry_spec() {
  // Required keys first in the order a missing one is named.
  static const json::RecordSpec spec{
      "RemotePetEntry",
      {json::integer("user_pet_id", IntType::I64, true), json::integer("pet_config_id", IntType::I64, true),
       json::str("fingerprint", true), json::str("pet_id", true), json::str("display_name"), json::str("description"),
       json::str("author"), json::integer("frame_width", IntType::U32), json::integer("frame_height", IntType::U32),
       json::integer("fps", IntType::U32), json::str("spritesheet_path"), json::str("states_json"),
       json::boolean("builtin", true), json::str("source_url"), json::str("oss_url"), json::str("zip_password")}};
  return spec;
}

template <class T>
std::optional<T> opt(const json::Json& v, const char* key) {
  if (auto it = v.find(key); it != v.end()) return it->get<T>();
  return std::nullopt;
}

}  // namespace

const json::FieldSpec& remote_pet_list_field() {
  static const json::FieldSpec element = json::record("", entry_spec(), true);
  static const json::FieldSpec list = json::array("pets", element, true);
  return list;
}

RemotePetEntry remote_pet_entry_from(const json::Json& v) {
  RemotePetEntry e;
  e.user_pet_id = v.at("user_pet_id").get<int64_t>();
  e.pet_config_id = v.at("pet_config_id").get<int64_t>();
  e.fingerprint = v.at("fingerprint").get<std::string>();
  e.pet_id = v.at("pet_id").get<std::string>();
  e.display_name = opt<std::string>(v, "display_name");
  e.description = opt<std::string>(v, "description");
  e.author = opt<std::string>(v, "author");
  e.frame_width = opt<uint32_t>(v, "frame_width");
  e.frame_height = opt<uint32_t>(v, "frame_height");
  e.fps = opt<uint32_t>(v, "fps");
  e.spritesheet_path = opt<std::string>(v, "spritesheet_path");
  e.states_json = opt<std::string>(v, "states_json");
  e.builtin = v.at("builtin").get<bool>();
  e.source_url = opt<std::string>(v, "source_url");
  e.oss_url = opt<std::string>(v, "oss_url");
  e.zip_password = opt<std::string>(v, "zip_password");
  return e;
}

std::vector<RemotePetEntry> remote_pet_entries_from(const json::Json& list) {
  std::vector<RemotePetEntry> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(remote_pet_entry_from(e));
  return out;
}

Result<std::vector<RemotePetEntry>> remote_pet_entry_reader(std::string_view pets_value) {
  auto v = json::read_value(pets_value, remote_pet_list_field());
  if (!v) return fail(std::move(v.error()));
  return remote_pet_entries_from(*v);
}

}  // namespace nimbet::pets
