#include "pets/zededu_manager.h"

namespace nimbet::pets {

void ZededuManager::set_pet_resource_dir(const std::filesystem::path& resource_dir) { resource_dir_ = resource_dir; }

std::vector<InstalledPet> ZededuManager::pet_list() const { return {}; }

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
