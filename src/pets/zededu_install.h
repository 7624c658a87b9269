// Pet packages: unpacking one into a folder, finding its pet.json, packing a pet folder into
// the encrypted archive that is kept and uploaded, and telling a package link. Plain
// functions without state; they block while they read or write files.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "pets/zededu_records.h"
#include "pets/zededu_remote.h"
#include "pets/zip/zip_reader.h"

namespace nimbet::pets {

class ZededuManager;

// What unpacking a package from outside may produce, counted on the decoder's output whatever
// the headers say.
inline constexpr zip::ReadLimits kPackageReadLimits{.max_entries = 4096,
                                                    .max_entry_size = 64u << 20,
                                                    .max_total_size = 256u << 20,
                                                    .max_ratio = 1000,
                                                    .ratio_floor = 1u << 20};

// Unpacks every entry below `dest`; entries whose names would leave it are skipped. An
// encrypted entry needs the password; a plain one ignores it. The first failure ends the
// unpacking and leaves what was written so far. `limits` bound what the archive may produce.
Status extract_zip(std::string_view bytes, const std::filesystem::path& dest,
                   std::optional<std::string_view> password, const zip::ReadLimits& limits = kPackageReadLimits);

// pet.json directly in `dir`, else in the first sub-folder (in listing order) that holds one.
Result<std::filesystem::path> find_pet_json(const std::filesystem::path& dir);

using PackageFile = std::pair<std::string, std::filesystem::path>;  // entry name, full path

// Appends one entry per regular file below `dir`; links are never followed.
Status collect_package_files(const std::filesystem::path& root, const std::filesystem::path& dir,
                             std::vector<PackageFile>& out);

// The archive of every file below `pet_dir`, sorted by name, encrypted with `password`.
Result<std::string> write_pet_zip(const std::filesystem::path& pet_dir, std::string_view password);

// True when the link, cut before its first "?" or "#", ends with ".zip" in any letter case.
bool is_zip_url(std::string_view link);

// Installs the pet of a package (unpacked with `zip_password` when given). With `service` the
// pet's folder is re-packed with a password the service issues, registered and uploaded before
// anything local changes, and its sync.json written. The new folder is made whole aside and
// swapped in, so a failure leaves an installed pet of the same id as it was. Callers run
// inside the manager's queue.
boost::asio::awaitable<Result<InstalledPet>> install_pet_from_zip(ZededuManager& mgr, std::string package,
                                                                  const std::optional<std::string>& source_url,
                                                                  const std::optional<PetService>& service,
                                                                  const std::optional<std::string>& owner_account_id,
                                                                  const std::optional<std::string>& zip_password);

}  // namespace nimbet::pets
