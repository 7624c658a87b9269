// The records of a pet folder (pet.json, sync.json, builtin.json, the deleted built-in list)
// and the pet list entry the web UI receives. Readers take the whole file text; writers give
// the whole new content. Nothing here touches a file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json_reader.h"

namespace nimbet::pets {

// pet.json: copied from a package unchanged; never written by us on its own.
struct PetMeta {
  std::string id;
  std::string display_name;
  std::string description;
  std::optional<std::string> spritesheet_path;  // absent: "spritesheet.webp"
  std::optional<std::string> author;
  std::optional<uint32_t> frame_width;
  std::optional<uint32_t> frame_height;
  std::optional<uint32_t> fps;
  std::vector<std::string> states;
  bool operator==(const PetMeta&) const = default;
};

// sync.json: the pet's link to the account service.
struct PetSyncInfo {
  std::string fingerprint;
  int64_t user_pet_id = 0;
  int64_t pet_config_id = 0;
  std::optional<std::string> source_url;
  std::optional<std::string> oss_url;
  std::optional<std::string> zip_password;
  std::optional<std::string> owner_account_id;
  bool operator==(const PetSyncInfo&) const = default;
};

// builtin.json: present in the folder of a pet installed from a built-in package.
struct BuiltinPetInfo {
  std::optional<std::string> fingerprint;
  bool operator==(const BuiltinPetInfo&) const = default;
};

// One pet of the library as the web UI sees it; built from a pet folder, never read back.
struct InstalledPet {
  PetMeta meta;
  std::filesystem::path path;
  bool installed = true;
  bool builtin = false;
  std::optional<PetSyncInfo> sync;
};

Result<PetMeta> parse_pet_meta(std::string_view bytes);
Result<PetSyncInfo> parse_pet_sync_info(std::string_view text);
Result<BuiltinPetInfo> parse_builtin_info(std::string_view text);
// deleted_builtin_pets.json: every element must be a string.
Result<std::vector<std::string>> parse_deleted_builtins(std::string_view text);

// Whole file contents: two blanks of indentation, no final line feed.
std::string pet_sync_info_pretty(const PetSyncInfo& info);
std::string builtin_info_pretty(const BuiltinPetInfo& info);
std::string deleted_builtins_pretty(const std::vector<std::string>& fingerprints);

// Compact forms, keys in record order.
nlohmann::ordered_json pet_meta_json(const PetMeta& meta);
nlohmann::ordered_json pet_sync_info_json(const PetSyncInfo& info);
nlohmann::ordered_json installed_pet_json(const InstalledPet& pet);
std::string write_pet_list_entry(const InstalledPet& pet);
std::string write_pet_list(const std::vector<InstalledPet>& pets);

// The pet's own states, or the nine default ones when it lists none.
std::vector<std::string> default_pet_states(const PetMeta& meta);

// A JSON array whose elements are all strings (the deleted list; the account's lists of ids).
const json::FieldSpec& string_list_field();

}  // namespace nimbet::pets
