// The built-in pets: packages shipped in pet_packages/ of a resource folder (resources/ of
// the build, share/nimbet of an installation), installed into the pets
// folder and refreshed at every start; built-in pets whose package no longer ships are pruned.
// The refresh reports nothing: a package that cannot be read or installed is tried again at
// the next start.
#pragma once
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "pets/zededu_records.h"
#include "pets/zededu_remote.h"

namespace nimbet::pets {

class ZededuManager;

// <resource>/pet_packages, then the same below the fallback unless that is equal.
std::vector<std::filesystem::path> pet_package_dirs(const std::optional<std::filesystem::path>& resource_dir,
                                                    const std::optional<std::filesystem::path>& fallback_dir);

void ensure_builtin_pets(const std::filesystem::path& pets_dir, const std::optional<std::filesystem::path>& resource_dir,
                         const std::optional<std::filesystem::path>& fallback_dir);

// Replaces the id's folder with the package's pet.json, its sprite sheet and builtin.json.
Status install_builtin_package(const std::filesystem::path& pets_dir, std::string_view bytes, const PetMeta& meta,
                               const std::string& fingerprint);

// Removes every folder holding builtin.json whose name is not in `keep`.
void prune_builtin_pets(const std::filesystem::path& pets_dir, const std::set<std::string>& keep);

// Registers every built-in package (".zip" exactly) not on the deleted list with the account;
// a registered one gets builtin.json and sync.json in its existing folder, one the service
// reports deleted goes onto the deleted list. Failures skip the package. Scans again at the end.
boost::asio::awaitable<void> register_builtin_pets(ZededuManager& mgr, const PetService& service,
                                                   const std::optional<std::string>& account);

}  // namespace nimbet::pets
