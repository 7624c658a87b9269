// The pet library: installed pets in <data>/pets, the built-in pets and the active pet.
//
// The library is not built yet: no pet is installed, none is built in, and no active pet is
// recorded. What the phone's choice of pet needs is a stand-in that tests fill: the pets an
// account sees, the saves of the active pet, and the outcome of a library sync.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "pets/zededu_records.h"

namespace nimbet::pets {

// A pet an account sees: its id and, when synced, its user_pet_id.
struct VisiblePet {
  std::string id;
  std::optional<int64_t> user_pet_id;
};

class ZededuManager {
 public:
  explicit ZededuManager(std::filesystem::path pets_dir) : pets_dir_(std::move(pets_dir)) {}
  const std::filesystem::path& pets_dir() const { return pets_dir_; }
  // Installs the built-in pets shipped in the resource folder when missing and scans again.
  void set_pet_resource_dir(const std::filesystem::path& resource_dir);
  // The installed pets in library order, deleted built-in pets left out.
  std::vector<InstalledPet> pet_list() const;

  // The pets the account sees, in list order.
  std::vector<VisiblePet> other_pets(const std::optional<std::string>& account_user_id) const;
  // Saves `pet_id` as the account's active pet.
  Status save_active(const std::optional<std::string>& account_user_id, const std::string& pet_id);

  // ---- stand-in controls ----
  void set_other_pets(std::vector<VisiblePet> pets);
  void fail_saves_with(std::optional<std::string> error);
  std::vector<std::string> saved_active_pets() const;
  void set_sync_result(Status result);
  int sync_calls() const;

 private:
  friend Status sync_pet_library(ZededuManager& pets, const std::string& access_token,
                                 const std::optional<std::string>& account_user_id);
  std::filesystem::path pets_dir_;
  std::optional<std::filesystem::path> resource_dir_;
  mutable std::mutex mu_;
  std::vector<VisiblePet> other_pets_;
  std::optional<std::string> save_error_;
  std::vector<std::string> saved_;
  Status sync_result_ = fail("the pet library is not available yet");
  int sync_calls_ = 0;
};

// Brings the library in line with the account's pets on the account service.
Status sync_pet_library(ZededuManager& pets, const std::string& access_token,
                        const std::optional<std::string>& account_user_id);

// Creates <data_dir>/pets when missing and scans it.
std::shared_ptr<ZededuManager> new_zededu_manager(const std::filesystem::path& data_dir);

// The active pet recorded for an account (none: the signed-out record).
std::optional<std::string> load_active_pet_id(const std::filesystem::path& pets_dir,
                                              const std::optional<std::string>& account);
Status save_active_pet(const std::filesystem::path& pets_dir, const std::optional<std::string>& account,
                       const std::string& pet_id);

}  // namespace nimbet::pets
