#include "pets/zededu_manager.h"

namespace nimbet::pets {

void ZededuManager::set_pet_resource_dir(const std::filesystem::path& resource_dir) { resource_dir_ = resource_dir; }

std::vector<InstalledPet> ZededuManager::pet_list() const { return {}; }

std::vector<VisiblePet> ZededuManager::other_pets(const std::optional<std::string>&) const {
  std::lock_guard lk(mu_);
  return other_pets_;
}

Status ZededuManager::save_active(const std::optional<std::string>&, const std::string& pet_id) {
  std::lock_guard lk(mu_);
  if (save_error_) return fail(*save_error_);
  saved_.push_back(pet_id);
  return {};
}

void ZededuManager::set_other_pets(std::vector<VisiblePet> pets) {
  std::lock_guard lk(mu_);
  other_pets_ = std::move(pets);
}

void ZededuManager::fail_saves_with(std::optional<std::string> error) {
  std::lock_guard lk(mu_);
  save_error_ = std::move(error);
}

std::vector<std::string> ZededuManager::saved_active_pets() const {
  std::lock_guard lk(mu_);
  return saved_;
}

void ZededuManager::set_sync_result(Status result) {
  std::lock_guard lk(mu_);
  sync_result_ = std::move(result);
}

int ZededuManager::sync_calls() const {
  std::lock_guard lk(mu_);
  return sync_calls_;
}

Status sync_pet_library(ZededuManager& pets, const std::string&, const std::optional<std::string>&) {
  std::lock_guard lk(pets.mu_);
  ++pets.sync_calls_;
  return pets.sync_result_;
}

std::shared_ptr<ZededuManager> new_zededu_manager(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir / "pets", ec);
  return std::make_shared<ZededuManager>(data_dir / "pets");
}

std::optional<std::string> load_active_pet_id(const std::filesystem::path&, const std::optional<std::string>&) {
  return std::nullopt;
}

Status save_active_pet(const std::filesystem::path&, const std::optional<std::string>&, const std::string&) {
  return fail("the pet library is not available yet");
}

}  // namespace nimbet::pets
