// The pet library: installed pets in <data>/pets, the built-in pets and the active pet.
//
// The library is not built yet: no pet is installed, none is built in, and no active pet is
// recorded.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "pets/zededu_records.h"

namespace nimbet::pets {

class ZededuManager {
 public:
  explicit ZededuManager(std::filesystem::path pets_dir) : pets_dir_(std::move(pets_dir)) {}
  const std::filesystem::path& pets_dir() const { return pets_dir_; }
  // Installs the built-in pets shipped in the resource folder when missing and scans again.
  void set_pet_resource_dir(const std::filesystem::path& resource_dir);
  // The installed pets in library order, deleted built-in pets left out.
  std::vector<InstalledPet> pet_list() const;

 private:
  std::filesystem::path pets_dir_;
  std::optional<std::filesystem::path> resource_dir_;
};

// Creates <data_dir>/pets when missing and scans it.
std::shared_ptr<ZededuManager> new_zededu_manager(const std::filesystem::path& data_dir);

// The active pet recorded for an account (none: the signed-out record).
std::optional<std::string> load_active_pet_id(const std::filesystem::path& pets_dir,
                                              const std::optional<std::string>& account);
Status save_active_pet(const std::filesystem::path& pets_dir, const std::optional<std::string>& account,
                       const std::string& pet_id);

}  // namespace nimbet::pets
