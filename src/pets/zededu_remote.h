// The account service's description of one pet of the user's library, and the reading of
// the `pets` list of its pet-list reply. Entries are only ever read.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_reader.h"

namespace nimbet::pets {

struct RemotePetEntry {
  int64_t user_pet_id = 0;
  int64_t pet_config_id = 0;
  std::string fingerprint;
  std::string pet_id;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<uint32_t> frame_width;
  std::optional<uint32_t> frame_height;
  std::optional<uint32_t> fps;
  std::optional<std::string> spritesheet_path;
  std::optional<std::string> states_json;
  bool builtin = false;
  std::optional<std::string> source_url;
  std::optional<std::string> oss_url;
  std::optional<std::string> zip_password;
  bool operator==(const RemotePetEntry&) const = default;
};

// The field that reads the value of `pets`, for a reply reader that embeds the list
// (`json::array("pets", ...)` is this spec with the key's name).
const json::FieldSpec& remote_pet_list_field();
// Converts one entry as the reader left it (only the keys present).
RemotePetEntry remote_pet_entry_from(const json::Json& entry);
std::vector<RemotePetEntry> remote_pet_entries_from(const json::Json& list);

// The whole text of a `pets` value: all entries, or the reader's error.
Result<std::vector<RemotePetEntry>> remote_pet_entry_reader(std::string_view pets_value);

}  // namespace nimbet::pets
