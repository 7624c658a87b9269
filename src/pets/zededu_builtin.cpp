/*
 * Brings the zip packages of the package folders into the pets folder and, separately, registers
 * them with the account service. The local refresh compares each package's fingerprint with the
 * one recorded in the installed folder, reinstalls where they differ, and then prunes marked
 * folders whose id was not seen. Registration walks the same folders, uploads each package and
 * writes the answer beside the installed pet. Both passes consult the same list of deleted
 * fingerprints, and registration adds to it, which the next refresh then acts on.
 */
#include "pets/zededu_builtin.h"

#include <algorithm>

#include "core/files.h"
#include "core/utf8.h"
#include "pets/zededu_install.h"
#include "pets/zededu_manager.h"

namespace nimbet::pets {

namespace fs = std::filesystem;

namespace {

fs::path packages_below(const fs::path& dir) { return dir / "pet_packages"; }

// The error_code form does not throw, and a folder that is not there counts as removed, so callers
// need no check beforehand.
void remove_ignoring(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Unpacking and every check on the package happen in `tmp` before the old pet folder is touched,
// so a bad package leaves the installed pet as it was. The caller owns `tmp` and removes it.
Status install_from(const fs::path& pets_dir, const fs::path& tmp, std::string_view bytes, const PetMeta& meta,
                    const std::string& fingerprint) {
  if (auto st = extract_zip(bytes, tmp, std::nullopt); !st) return st;
  auto found = find_pet_json(tmp);
  if (!found) return fail(found.error());
  const fs::path root = found->parent_path();
  const std::string sheet_name = meta.spritesheet_path.value_or("spritesheet.webp");
  // A name that leaves the package root is as good as missing.
  auto sheet = spritesheet_in(root, meta);
  std::error_code ec;
  if (!sheet || !fs::exists(*sheet, ec)) return fail("Missing " + sheet_name + " in built-in package");
  const fs::path pet_dir = pets_dir / meta.id;
  remove_ignoring(pet_dir);
  fs::create_directories(pet_dir, ec);
  if (ec) return fail("Create pet dir failed: " + ec.message());
  fs::copy_file(*sheet, pet_dir / sheet_name, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("Copy spritesheet failed: " + ec.message());
  fs::copy_file(*found, pet_dir / "pet.json", fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("Copy pet.json failed: " + ec.message());
  // Written last, so the new fingerprint is recorded only for a folder that got both files;
  // otherwise ensure_builtin_pets would take a half-copied pet for current.
  write_builtin_info(pets_dir, meta.id, fingerprint);
  return {};
}

}  // namespace

std::vector<fs::path> pet_package_dirs(const std::optional<fs::path>& resource_dir,
                                       const std::optional<fs::path>& fallback_dir) {
  std::vector<fs::path> dirs;
  if (resource_dir) dirs.push_back(packages_below(*resource_dir));
  if (fallback_dir) {
    const fs::path f = packages_below(*fallback_dir);
    // Compared after lexical normalisation, so "res/./pet_packages" equals "res/pet_packages" and
    // its packages are not inspected or uploaded twice.
    const bool listed = std::any_of(dirs.begin(), dirs.end(),
                                    [&](const fs::path& d) { return d.lexically_normal() == f.lexically_normal(); });
    if (!listed) dirs.push_back(f);
  }
  return dirs;
}

Status install_builtin_package(const fs::path& pets_dir, std::string_view bytes, const PetMeta& meta,
                               const std::string& fingerprint) {
  // The id becomes a folder name that install_from deletes and recreates, so it must be checked
  // before anything else runs.
  if (!is_valid_pet_id(meta.id)) return fail("Create pet dir failed: invalid pet id");
  auto tmp = prepare_temp_dir(pets_dir, kTmpBuiltinExtract);
  if (!tmp) return fail(tmp.error());
  auto st = install_from(pets_dir, *tmp, bytes, meta, fingerprint);
  // Reached on success and on failure alike, since install_from returns its error instead of
  // leaving this function.
  drop_temp_dir(*tmp);
  return st;
}

void ensure_builtin_pets(const fs::path& pets_dir, const std::optional<fs::path>& resource_dir,
                         const std::optional<fs::path>& fallback_dir) {
  const auto deleted = load_deleted_builtins(pets_dir);
  std::set<std::string> seen;
  // Set once any package folder could be opened. If none could, `seen` is empty for lack of a
  // listing, and pruning with it would remove every marked pet.
  bool listed_any = false;
  for (const auto& dir : pet_package_dirs(resource_dir, fallback_dir)) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) continue;
    for (; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".zip") continue;
      auto bytes = files::read_file(it->path());
      if (!bytes) continue;
      auto package = inspect_pet_package(pets_dir, *bytes);
      if (!package || !is_valid_pet_id(package->meta.id)) continue;
      const std::string& id = package->meta.id;
      // Recorded before the deleted and up-to-date tests, so an id that is skipped below still
      // counts as shipped when pruning.
      seen.insert(id);
      if (std::find(deleted.begin(), deleted.end(), package->fingerprint) != deleted.end()) {
        // Only a folder with the built-in marker is removed; a pet of the same id without the
        // marker stays.
        if (has_builtin_marker(pets_dir / id)) remove_ignoring(pets_dir / id);
        continue;
      }
      auto info = read_builtin_info(pets_dir, id);
      // A matching fingerprint is not enough: the folder must also still load as a pet, so a
      // damaged one is installed again from the same package.
      if (info && info->fingerprint == package->fingerprint && load_installed_pet(pets_dir / id)) continue;
      (void)install_builtin_package(pets_dir, *bytes, package->meta, package->fingerprint);
    }
    listed_any = true;
  }
  if (listed_any) prune_builtin_pets(pets_dir, seen);
}

// Folders without the marker are left alone, whatever `keep` holds.
void prune_builtin_pets(const fs::path& pets_dir, const std::set<std::string>& keep) {
  std::error_code ec;
  fs::directory_iterator it(pets_dir, ec), end;
  // Collected first and removed after the walk, because deleting entries of a folder while
  // iterating over it makes what the iterator still returns unspecified.
  std::vector<fs::path> doomed;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code st;
    if (!it->is_directory(st) || st || !has_builtin_marker(it->path())) continue;
    const std::string name = it->path().filename().string();
    if (!utf8::is_valid(name) || keep.contains(name)) continue;
    doomed.push_back(it->path());
  }
  for (const auto& dir : doomed) remove_ignoring(dir);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Packages are handled one after another, each upload awaited before the next file is read. The
// deleted list is loaded once and kept up to date in memory, so a second package with the same
// fingerprint is skipped within this run too.
boost::asio::awaitable<void> register_builtin_pets(ZededuManager& mgr, const PetService& service,
                                                   const std::optional<std::string>& account) {
  auto deleted = load_deleted_builtins(mgr.pets_dir());
  for (const auto& dir : pet_package_dirs(mgr.resource_dir(), mgr.options().fallback_resource_dir)) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".zip") continue;
      auto bytes = files::read_file(it->path());
      if (!bytes) continue;
      auto package = inspect_pet_package(mgr.pets_dir(), *bytes);
      if (!package) continue;
      if (std::find(deleted.begin(), deleted.end(), package->fingerprint) != deleted.end()) continue;
      // The package bytes are moved into the upload, so the inspection that yields the fingerprint
      // and metadata has to come first. `restore` is false here, while install_unpacked sets it
      // for a pet the user installs.
      PetUpload upload{.fingerprint = package->fingerprint,
                       .package = std::move(*bytes),
                       .meta = package->meta,
                       .builtin = true,
                       .restore = false};
      auto record = co_await upload_pet_package(mgr.service_client(), mgr.transfer_client(), service, upload);
      if (record) {
        // Set before write_sync_info, so that the record on disk carries the account.
        record->owner_account_id = account;
        write_builtin_info(mgr.pets_dir(), package->meta.id, package->fingerprint);
        if (is_plain_folder_name(package->meta.id)) (void)write_sync_info(mgr.pets_dir(), package->meta.id, *record);
      } else if (record.error() == "pet_deleted") {
        deleted.push_back(package->fingerprint);
        // Saved at once and not after the loop, so that the entry survives if a later upload never
        // finishes.
        save_deleted_builtins(mgr.pets_dir(), deleted);
      }
    }
  }
  // The loop changes files only; the manager's list learns of the new records through this scan.
  reload_installed_pets(mgr);
}

#pragma GCC diagnostic pop

}  // namespace nimbet::pets
