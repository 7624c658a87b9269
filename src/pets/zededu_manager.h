// The pet library's shared object and its files: the pets folder, the installed pets found
// there, package inspection, the temporary folders, the marker files and the deleted list of
// built-in packages, which pets an account sees, and the lookups and removal of pets.
//
// Two guards. The manager's mutex guards the pet list only: it is held to read or change the
// list, never across file work, a request or a co_await. The operation queue serialises the
// flows that change the pets folder or talk to the account service (removal, sync, install,
// choosing the active pet); a waiting flow holds no thread. Order: queue, then mutex. The
// temporary folders are used inside the queue, or at start-up before the manager is shared.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async_lock.h"
#include "core/error.h"
#include "core/http_client.h"
#include "pets/zededu_records.h"
#include "pets/zededu_remote.h"

namespace nimbet::pets {

namespace fs = std::filesystem;

inline constexpr std::string_view kDeletedBuiltinsFile = "deleted_builtin_pets.json";
inline constexpr std::string_view kBuiltinInfoFile = "builtin.json";
inline constexpr std::string_view kSyncInfoFile = "sync.json";
inline constexpr std::string_view kTmpInspect = ".tmp_inspect";
inline constexpr std::string_view kTmpBuiltinExtract = ".tmp_builtin_extract";
inline constexpr std::string_view kTmpExtract = ".tmp_extract";
inline constexpr std::string_view kTmpInstall = ".tmp_install";
inline constexpr std::string_view kTmpReplaced = ".tmp_replaced";

// Removes a folder with its content; tests inject failures here.
using FolderRemover = std::function<std::error_code(const fs::path&)>;
std::error_code remove_folder(const fs::path& dir);

// The file steps of an install, apart from unpacking; tests inject failures here.
struct InstallFileOps {
  std::function<std::error_code(const fs::path& from, const fs::path& to)> copy;
  std::function<Status(const fs::path& file, std::string_view bytes)> write;
  std::function<std::error_code(const fs::path& from, const fs::path& to)> rename;
};
InstallFileOps default_install_file_ops();

struct ManagerOptions {
  // Requests to the account service.
  net::ClientOptions service{.connect_timeout = std::chrono::seconds(5), .request_timeout = std::chrono::seconds(15)};
  // Package downloads and uploads: ended when slower than 1,024 bytes/s for 30 s, or after 300 s.
  net::ClientOptions transfer{.connect_timeout = std::chrono::seconds(5),
                              .request_timeout = std::chrono::seconds(300),
                              .low_speed_limit = 1024,
                              .low_speed_time = std::chrono::seconds(30)};
  // The second place the built-in packages are looked for (fixed when the program is built).
  std::optional<fs::path> fallback_resource_dir;
  FolderRemover remover = remove_folder;
  InstallFileOps files = default_install_file_ops();
};

// The fallback resource folder of the running program: resources/ of the source tree it was
// built from.
std::optional<fs::path> built_in_fallback_resource_dir();

class ZededuManager {
 public:
  explicit ZededuManager(fs::path pets_dir, ManagerOptions options = {});
  ZededuManager(const ZededuManager&) = delete;
  ZededuManager& operator=(const ZededuManager&) = delete;

  const fs::path& pets_dir() const { return pets_dir_; }
  const ManagerOptions& options() const { return options_; }

  // Stores the folder, installs or refreshes the built-in pets from it and scans again.
  void set_pet_resource_dir(const fs::path& resource_dir);
  std::optional<fs::path> resource_dir() const;

  // A copy of the pet list (the last scan, less the pets removed since).
  std::vector<InstalledPet> pet_list() const;
  void replace_pet_list(std::vector<InstalledPet> pets);
  // Drops every listed pet whose folder is `path`.
  void drop_from_list(const fs::path& path);

  net::HttpClient& service_client() { return service_client_; }
  net::HttpClient& transfer_client() { return transfer_client_; }
  // One flow at a time; see the top of this file.
  AsyncLock& queue() { return queue_; }

 private:
  fs::path pets_dir_;
  ManagerOptions options_;
  net::HttpClient service_client_;
  net::HttpClient transfer_client_;
  AsyncLock queue_;
  mutable std::mutex mu_;
  std::optional<fs::path> resource_dir_;
  std::vector<InstalledPet> pets_;
};

// Creates <data_dir>/pets (a failure is ignored) and scans it.
std::shared_ptr<ZededuManager> new_zededu_manager(const fs::path& data_dir, ManagerOptions options = {});

void reload_installed_pets(ZededuManager& mgr);

// ---- the pets folder ------------------------------------------------------------------------

// Not empty, not "." or "..", no "/", "\" or ":".
bool is_plain_folder_name(std::string_view id);
// A name the library keeps for its own files in the pets folder: anything starting with "."
// (working folders, the temporary files of atomic writes), the active-pet files and the
// marker and list files, compared without ASCII case.
bool is_reserved_pet_name(std::string_view id);
// What a package may use as its pet id: a plain folder name that is not reserved.
bool is_valid_pet_id(std::string_view id);
// True when `dir` is a folder entry directly inside `pets_dir` (compared lexically).
bool is_direct_child(const fs::path& pets_dir, const fs::path& dir);

std::vector<InstalledPet> scan_installed_pets(const fs::path& pets_dir);
std::optional<InstalledPet> load_installed_pet(const fs::path& dir);
// The sprite sheet's path inside `dir`, or none when the name leaves the folder.
std::optional<fs::path> spritesheet_in(const fs::path& dir, const PetMeta& meta);

std::string sha256_hex(std::string_view bytes);

// pet.json of an unpacked package: "Open pet.json failed: {}", "Read …", "Parse …".
Result<PetMeta> read_package_meta(const fs::path& file);

struct InspectedPackage {
  PetMeta meta;
  std::string fingerprint;
};
Result<InspectedPackage> inspect_pet_package(const fs::path& pets_dir, std::string_view bytes);

// Removes `pets_dir/name` (a failure is ignored), creates it with its parents.
Result<fs::path> prepare_temp_dir(const fs::path& pets_dir, std::string_view name);
void drop_temp_dir(const fs::path& dir);

// ---- marker and link files ------------------------------------------------------------------

// By pet id: the folder named after it (none when the id is not a plain folder name).
std::optional<BuiltinPetInfo> read_builtin_info(const fs::path& pets_dir, std::string_view id);
void write_builtin_info(const fs::path& pets_dir, std::string_view id, const std::optional<std::string>& fingerprint);
Status write_sync_info(const fs::path& pets_dir, std::string_view id, const PetSyncInfo& info);
// By folder, for pets taken from the list.
std::optional<BuiltinPetInfo> read_builtin_info_in(const fs::path& dir);
bool has_builtin_marker(const fs::path& dir);
Status write_sync_info_in(const fs::path& dir, const PetSyncInfo& info);

std::vector<std::string> load_deleted_builtins(const fs::path& pets_dir);
void save_deleted_builtins(const fs::path& pets_dir, const std::vector<std::string>& fingerprints);
void mark_builtin_deleted(const fs::path& pets_dir, const std::string& fingerprint);
void unmark_builtin_deleted(const fs::path& pets_dir, const std::string& fingerprint);

// ---- lookups and removal --------------------------------------------------------------------

// The pets the account (none: signed out) sees, in list order.
std::vector<InstalledPet> visible_pets(const ZededuManager& mgr, const std::optional<std::string>& account);
std::optional<InstalledPet> find_installed_pet(const ZededuManager& mgr, std::string_view id);
std::optional<fs::path> spritesheet_path_of(const ZededuManager& mgr, std::string_view id);

// Removes every listed pet with the id: a built-in one's fingerprint goes onto the deleted
// list first, then its folder goes, then it leaves the list. "Remove failed: {}".
Status remove_installed_pet(ZededuManager& mgr, std::string_view id);
// Removes the pets synced under the account (or without owner when signed out) that the
// account service no longer lists; failures are ignored.
void merge_remote_pet_ids(ZededuManager& mgr, const std::vector<RemotePetEntry>& entries,
                          const std::optional<std::string>& account);

// ---- the sync with the account --------------------------------------------------------------

// Installs a package of the account's list (no request); without a password it fails with
// "远端宠物包缺少压缩密码".
boost::asio::awaitable<Result<InstalledPet>> install_remote_pet(ZededuManager& mgr, std::string bytes,
                                                                const RemotePetEntry& entry,
                                                                const std::optional<std::string>& account);

// Registers the built-in packages, prunes the pets the account dropped, links and installs the
// account's pets and adopts its active pet. Only a failed fetch of the list is reported.
// Callers run it inside the manager's queue.
boost::asio::awaitable<Status> sync_pet_library(ZededuManager& mgr, const PetService& service,
                                                const std::optional<std::string>& account);

}  // namespace nimbet::pets
