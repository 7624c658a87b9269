/*
 * Keeps the id of the active pet in one small JSON file per account, and both loading and saving
 * take the path from active_pet_file, so they meet in the same file for the same account. Whatever
 * cannot be read as an id loads as "", which a caller sees as no active pet.
 */
#include "pets/zededu_active.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/text.h"
#include "core/utf8.h"

namespace nimbet::pets {

namespace fs = std::filesystem;

// For example, " user@x1 " is trimmed and becomes active_pet_user_x1.json.
fs::path active_pet_file(const fs::path& pets_dir, const std::optional<std::string>& account) {
  const std::string_view id = account ? text::trim(*account) : std::string_view();
  if (id.empty()) return pets_dir / kActivePetFile;
  std::string name(kActivePetPrefix);
  for (std::size_t i = 0; i < id.size();) {
    std::size_t len = 1;
    const auto cp = utf8::decode(id, i, len);
    // A decode that consumed nothing still advances by one byte, or the loop would not end.
    if (len == 0) len = 1;
    const bool keep = cp && *cp < 0x80 && (std::isalnum(static_cast<int>(*cp)) || *cp == '-');
    name += keep ? static_cast<char>(*cp) : '_';
    i += len;
  }
  return pets_dir / (name + ".json");
}

std::string load_active_pet_id(const fs::path& pets_dir, const std::optional<std::string>& account) {
  auto text = files::read_file(active_pet_file(pets_dir, account));
  if (!text || !utf8::is_valid(*text)) return "";
  // Parsing without exceptions turns malformed text into a discarded value, which the object test
  // then rejects.
  const auto value = nlohmann::json::parse(*text, nullptr, false);
  if (!value.is_object()) return "";
  auto it = value.find("id");
  if (it == value.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

Status save_active_pet(const fs::path& pets_dir, const std::optional<std::string>& account, const std::string& pet_id) {
  nlohmann::ordered_json body{{"id", pet_id}};
  if (auto st = files::write_atomic(active_pet_file(pets_dir, account), body.dump(2)); !st) {
    return fail("Write active_pet.json failed: " + st.error());
  }
  return {};
}

}  // namespace nimbet::pets
