// The active pet, kept per account in the pets folder: active_pet.json for nobody signed in,
// active_pet_<account>.json for an account. The empty id means no pet is active. No lock of
// its own: callers run inside the library's operation queue, or at start-up.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace nimbet::pets {

inline constexpr std::string_view kActivePetFile = "active_pet.json";
inline constexpr std::string_view kActivePetPrefix = "active_pet_";

// The account id trimmed of Unicode white space, each character other than an ASCII letter,
// digit or "-" written "_"; none or a blank id: active_pet.json.
std::filesystem::path active_pet_file(const std::filesystem::path& pets_dir, const std::optional<std::string>& account);

// The recorded id; "" when the file is missing, unreadable or holds no string `id`.
std::string load_active_pet_id(const std::filesystem::path& pets_dir, const std::optional<std::string>& account);

// Writes {"id": pet_id} pretty; the pets folder is not created. "Write active_pet.json failed: {}".
Status save_active_pet(const std::filesystem::path& pets_dir, const std::optional<std::string>& account,
                       const std::string& pet_id);

}  // namespace nimbet::pets
