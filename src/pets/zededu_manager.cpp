/*
 * Keeps a folder of pets and its in-memory list in step, and matches both against an account's
 * remote list. A folder is listed once its pet.json, id and spritesheet pass the checks. A marker
 * file makes it built-in, and sync.json ties it to an account. Removal checks the path, marks a
 * built-in pet as deleted, removes the folder and then drops the list entry. The list is guarded
 * by a mutex and handed out as copies, so changes on disk show there after a reload or an explicit
 * list update.
 */
#include "pets/zededu_manager.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "pets/zededu_active.h"
#include "pets/zededu_builtin.h"
#include "pets/zededu_install.h"

namespace nimbet::pets {

namespace {

// Used when pet.json names no sheet at all; a name that is given but empty is refused in
// spritesheet_in instead.
constexpr std::string_view kDefaultSpritesheet = "spritesheet.webp";

// Looks at the link itself, so a dangling link still counts as present and can be removed or serve
// as a marker.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Follows links, so a dangling link counts as absent. The error_code form turns a failed lookup
// into "absent" instead of an exception.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// For a built-in pet the marker's fingerprint wins over the one in sync.json, which serves when
// the marker has none. Other pets have just the sync record to go by.
std::optional<std::string> fingerprint_of(const InstalledPet& pet) {
  if (pet.builtin) {
    if (auto info = read_builtin_info_in(pet.path); info && info->fingerprint) return info->fingerprint;
  }
  if (pet.sync) return pet.sync->fingerprint;
  return std::nullopt;
}

// Removes one listed pet by its own folder.
Status remove_listed_pet(ZededuManager& mgr, const InstalledPet& pet) {
  // The remover deletes whatever path it is given, so the path must first prove to be a folder
  // directly inside the pets folder.
  if (!is_direct_child(mgr.pets_dir(), pet.path)) {
    return fail("Remove failed: " + pet.path.string() + " is not a folder of " + mgr.pets_dir().string());
  }
  // Read from disk whatever pet.builtin says, and before the remover runs, since the marker goes
  // with the folder.
  std::optional<std::string> fingerprint;
  if (auto info = read_builtin_info_in(pet.path); info && info->fingerprint) fingerprint = info->fingerprint;
  else if (pet.sync) fingerprint = pet.sync->fingerprint;
  // Listed before the folder goes: a folder that cannot be removed stays hidden all the same.
  if (fingerprint && has_builtin_marker(pet.path)) mark_builtin_deleted(mgr.pets_dir(), *fingerprint);
  // A folder that is already gone is no error: the pet still has to leave the list.
  if (exists_no_follow(pet.path)) {
    if (std::error_code ec = mgr.options().remover(pet.path)) return fail("Remove failed: " + ec.message());
  }
  // Reached once the folder is gone; after a failed removal the pet stays listed.
  mgr.drop_from_list(pet.path);
  return {};
}

}  // namespace

Result<PetMeta> read_package_meta(const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return fail(std::string("Open pet.json failed: ") + std::strerror(errno));
  std::string bytes;
  char buf[16384];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  // fread returns 0 both at the end of the file and on an error, so ferror has to tell them apart.
  // errno is saved at once because fclose may overwrite it.
  const bool broken = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (broken) return fail(std::string("Read pet.json failed: ") + std::strerror(err));
  auto meta = parse_pet_meta(bytes);
  if (!meta) return fail("Parse pet.json failed: " + meta.error());
  return meta;
}

// The file steps of an install as replaceable functions. Copy and rename report failures as error
// codes rather than exceptions.
InstallFileOps default_install_file_ops() {
  return {
      .copy =
          [](const fs::path& from, const fs::path& to) {
            std::error_code ec;
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
            return ec;
          },
      .write = [](const fs::path& file, std::string_view bytes) { return files::write_atomic(file, bytes); },
      .rename =
          [](const fs::path& from, const fs::path& to) {
            std::error_code ec;
            // A rename does not merge folders: moving one onto a folder that still has content
            // fails, so the target must be out of the way first.
            fs::rename(from, to, ec);
            return ec;
          },
  };
}

// A missing folder counts as success, and links inside are removed without touching what they
// point to.
std::error_code remove_folder(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ec;
}

// The folder is fixed at build time by a macro; a build that does not define it has no fallback.
std::optional<fs::path> built_in_fallback_resource_dir() {
#ifdef NIMBET_FALLBACK_RESOURCE_DIR
  return fs::path(NIMBET_FALLBACK_RESOURCE_DIR);
#else
  return std::nullopt;
#endif
}

// ---- the manager -----------------------------------------------------------------------------

ZededuManager::ZededuManager(fs::path pets_dir, ManagerOptions options)
    : pets_dir_(std::move(pets_dir)),
      options_(std::move(options)),
      service_client_(options_.service),
      transfer_client_(options_.transfer) {}

void ZededuManager::set_pet_resource_dir(const fs::path& resource_dir) {
  {
    // The lock ends with this block because the reload below takes mu_ again in replace_pet_list.
    std::lock_guard lk(mu_);
    resource_dir_ = resource_dir;
  }
  // Must come before the reload, so that the scan sees the built-in pets this call puts in place.
  ensure_builtin_pets(pets_dir_, resource_dir, options_.fallback_resource_dir);
  reload_installed_pets(*this);
}

std::optional<fs::path> ZededuManager::resource_dir() const {
  std::lock_guard lk(mu_);
  return resource_dir_;
}

// Returns a copy taken under the lock. Loops over it may therefore remove pets or replace the list
// while they run.
std::vector<InstalledPet> ZededuManager::pet_list() const {
  std::lock_guard lk(mu_);
  return pets_;
}

void ZededuManager::replace_pet_list(std::vector<InstalledPet> pets) {
  std::lock_guard lk(mu_);
  pets_ = std::move(pets);
}

void ZededuManager::drop_from_list(const fs::path& path) {
  std::lock_guard lk(mu_);
  // Paths are compared as written, without looking at the disk, so the caller passes the path
  // exactly as the list holds it.
  std::erase_if(pets_, [&](const InstalledPet& p) { return p.path == path; });
}

std::shared_ptr<ZededuManager> new_zededu_manager(const fs::path& data_dir, ManagerOptions options) {
  auto mgr = std::make_shared<ZededuManager>(data_dir / "pets", std::move(options));
  std::error_code ec;
  fs::create_directories(mgr->pets_dir(), ec);  // a failure shows as an empty library
  // The folder has to exist by now, or the scan has nothing to open and yields an empty list.
  reload_installed_pets(*mgr);
  return mgr;
}

void reload_installed_pets(ZededuManager& mgr) { mgr.replace_pet_list(scan_installed_pets(mgr.pets_dir())); }

// ---- the pets folder ------------------------------------------------------------------------

bool is_plain_folder_name(std::string_view id) {
  // Ids are joined as `pets_dir / id`, so a separator or ".." would lead to another folder and a
  // colon could name a drive. "my cat" passes; "a/b", ".." and "C:" do not.
  return !id.empty() && id != "." && id != ".." && id.find_first_of("/\\:") == std::string_view::npos;
}

bool is_reserved_pet_name(std::string_view id) {
  // Covers the ".tmp_" working folders, which the scan skips: a pet installed under such a name
  // would never be listed.
  if (id.starts_with('.')) return true;
  // Some file systems ignore letter case, so "Sync.json" must be refused like "sync.json". Only
  // the id is lowered, hence the constants compared with it must be lower case.
  const std::string lower = text::ascii_lower(id);
  for (std::string_view kept : {kDeletedBuiltinsFile, kBuiltinInfoFile, kSyncInfoFile, kActivePetFile}) {
    if (lower == kept) return true;
  }
  return lower.starts_with(kActivePetPrefix) && lower.ends_with(".json");
}

// For ids about to be given a folder. Loading asks for the plain name alone, so a reserved name
// does not hide a folder that already exists.
bool is_valid_pet_id(std::string_view id) { return is_plain_folder_name(id) && !is_reserved_pet_name(id); }

bool is_direct_child(const fs::path& pets_dir, const fs::path& dir) {
  // Works on the text of the paths and resolves no links. With "/data/pets", "/data/pets/cat"
  // passes, while "/data/pets/a/../../x" becomes "/data/x" and fails. A trailing slash leaves an
  // empty filename and is refused.
  const fs::path d = dir.lexically_normal();
  const fs::path name = d.filename();
  if (name.empty() || name == "." || name == "..") return false;
  // Appending "" gives the pets folder exactly one trailing slash, which parent_path then strips,
  // so "/data/pets" and "/data/pets/" compare alike.
  return d.parent_path() == (pets_dir / "").lexically_normal().parent_path();
}

std::vector<InstalledPet> scan_installed_pets(const fs::path& pets_dir) {
  std::vector<InstalledPet> out;
  std::error_code ec;
  fs::directory_iterator it(pets_dir, ec), end;
  // A folder that cannot be opened gives an empty list; an error midway ends the scan and keeps
  // the pets found so far. The order is that of the directory listing, which is not sorted.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code st;
    if (!it->is_directory(st) || st) continue;
    // An install's working folders are never pets, also when one outlived a crash.
    if (it->path().filename().string().starts_with(".tmp_")) continue;
    if (auto pet = load_installed_pet(it->path())) out.push_back(std::move(*pet));
  }
  return out;
}

std::optional<fs::path> spritesheet_in(const fs::path& dir, const PetMeta& meta) {
  const std::string name = meta.spritesheet_path.value_or(std::string(kDefaultSpritesheet));
  // Joining an absolute name or one with a drive letter could discard `dir` altogether, so both
  // are refused before the join.
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return std::nullopt;
  // Both separators count, so a name written for another system cannot climb either.
  int depth = 0;
  std::size_t start = 0;
  // Walks the name part by part, counting how deep it stands below `dir`. "a/../b" goes 1, 0, 1
  // and is accepted; "a/../../b" goes 1, 0, -1 and is refused.
  while (start <= name.size()) {
    std::size_t cut = name.find_first_of("/\\", start);
    if (cut == std::string::npos) cut = name.size();
    const std::string_view part(name.data() + start, cut - start);
    if (part == "..") {
      // Tested at every step, not at the end: "../a" would finish at 0 although it left the folder
      // on the way.
      if (--depth < 0) return std::nullopt;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    // When no separator is left, cut is the length of the name, so this moves start past it and
    // ends the loop.
    start = cut + 1;
  }
  return dir / name;
}

// Gives nothing when pet.json is missing or does not parse, the id is no plain name, or the sheet
// is refused or absent. The folder's own name is not compared with the id, so two folders may
// carry the same id.
std::optional<InstalledPet> load_installed_pet(const fs::path& dir) {
  auto bytes = files::read_file(dir / "pet.json");
  if (!bytes) return std::nullopt;
  auto meta = parse_pet_meta(*bytes);
  if (!meta || !is_plain_folder_name(meta->id)) return std::nullopt;
  auto sheet = spritesheet_in(dir, *meta);
  if (!sheet || !exists_at(*sheet)) return std::nullopt;
  InstalledPet pet;
  pet.builtin = has_builtin_marker(dir);
  // A missing or unparsable sync.json does not reject the pet; it is listed as unsynced.
  if (auto text = files::read_file(dir / kSyncInfoFile)) {
    if (auto sync = parse_pet_sync_info(*text)) pet.sync = std::move(*sync);
  }
  pet.meta = std::move(*meta);
  pet.path = dir;
  pet.installed = true;
  return pet;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High half of the byte first: 0xAF gives 10 and 15, hence "af". The 32 bytes of SHA-256
    // become 64 characters.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

Result<fs::path> prepare_temp_dir(const fs::path& pets_dir, std::string_view name) {
  const fs::path dir = pets_dir / name;
  // Clears what an earlier run may have left, so old files do not mix with the new ones.
  drop_temp_dir(dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("Create temp dir failed: " + ec.message());
  return dir;
}

void drop_temp_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The working folder has one fixed name, so two inspections of the same pets folder must not
// overlap: the second would clear the first one's files.
Result<InspectedPackage> inspect_pet_package(const fs::path& pets_dir, std::string_view bytes) {
  auto tmp = prepare_temp_dir(pets_dir, kTmpInspect);
  if (!tmp) return fail(tmp.error());
  // Wrapped in a lambda so that each early return still reaches the drop_temp_dir below.
  auto result = [&]() -> Result<InspectedPackage> {
    if (auto st = extract_zip(bytes, *tmp, std::nullopt); !st) return fail(st.error());
    auto found = find_pet_json(*tmp);
    if (!found) return fail(found.error());
    auto meta = read_package_meta(*found);
    if (!meta) return fail(meta.error());
    // The fingerprint is taken over the package bytes as received, not over the unpacked files, so
    // packing the same files differently changes it.
    return InspectedPackage{std::move(*meta), sha256_hex(bytes)};
  }();
  drop_temp_dir(*tmp);
  return result;
}

// ---- marker and link files ------------------------------------------------------------------

std::optional<BuiltinPetInfo> read_builtin_info_in(const fs::path& dir) {
  auto text = files::read_file(dir / kBuiltinInfoFile);
  if (!text) return std::nullopt;
  auto info = parse_builtin_info(*text);
  if (!info) return std::nullopt;
  return *info;
}

std::optional<BuiltinPetInfo> read_builtin_info(const fs::path& pets_dir, std::string_view id) {
  if (!is_plain_folder_name(id)) return std::nullopt;
  return read_builtin_info_in(pets_dir / id);
}

// Mere presence counts: a pet whose marker is empty or unparsable is still built-in, though
// read_builtin_info_in returns nothing for it.
bool has_builtin_marker(const fs::path& dir) { return exists_no_follow(dir / kBuiltinInfoFile); }

void write_builtin_info(const fs::path& pets_dir, std::string_view id, const std::optional<std::string>& fingerprint) {
  // An invalid id is dropped silently, and so is a failed write below; callers learn of neither.
  if (!is_plain_folder_name(id)) return;
  (void)files::write_atomic(pets_dir / id / kBuiltinInfoFile, builtin_info_pretty(BuiltinPetInfo{fingerprint}));
}

// Takes the pet's real folder, which need not be named after its id; write_sync_info builds the
// folder from the id instead.
Status write_sync_info_in(const fs::path& dir, const PetSyncInfo& info) {
  if (auto st = files::write_atomic(dir / kSyncInfoFile, pet_sync_info_pretty(info)); !st) {
    return fail("Write sync.json failed: " + st.error());
  }
  return {};
}

Status write_sync_info(const fs::path& pets_dir, std::string_view id, const PetSyncInfo& info) {
  if (!is_plain_folder_name(id)) return fail("Write sync.json failed: invalid pet id");
  return write_sync_info_in(pets_dir / id, info);
}

// A missing or unparsable file reads as an empty list, so no built-in pet is hidden by it.
std::vector<std::string> load_deleted_builtins(const fs::path& pets_dir) {
  auto text = files::read_file(pets_dir / kDeletedBuiltinsFile);
  if (!text) return {};
  auto list = parse_deleted_builtins(*text);
  if (!list) return {};
  return std::move(*list);
}

void save_deleted_builtins(const fs::path& pets_dir, const std::vector<std::string>& fingerprints) {
  (void)files::write_atomic(pets_dir / kDeletedBuiltinsFile, deleted_builtins_pretty(fingerprints));
}

void mark_builtin_deleted(const fs::path& pets_dir, const std::string& fingerprint) {
  auto list = load_deleted_builtins(pets_dir);
  // Keeps each fingerprint on the list once and spares the write when nothing changes.
  if (std::find(list.begin(), list.end(), fingerprint) != list.end()) return;
  list.push_back(fingerprint);
  save_deleted_builtins(pets_dir, list);
}

void unmark_builtin_deleted(const fs::path& pets_dir, const std::string& fingerprint) {
  auto list = load_deleted_builtins(pets_dir);
  // Nothing erased means nothing to save, so the file is left untouched.
  if (std::erase(list, fingerprint) == 0) return;
  save_deleted_builtins(pets_dir, list);
}

// ---- lookups and removal --------------------------------------------------------------------

std::vector<InstalledPet> visible_pets(const ZededuManager& mgr, const std::optional<std::string>& account) {
  std::vector<InstalledPet> out;
  std::optional<std::vector<std::string>> deleted;  // read once, when a built-in pet needs it
  for (auto& pet : mgr.pet_list()) {
    bool seen = false;
    if (pet.builtin) {
      if (auto fingerprint = fingerprint_of(pet)) {
        if (!deleted) deleted = load_deleted_builtins(mgr.pets_dir());
        seen = std::find(deleted->begin(), deleted->end(), *fingerprint) == deleted->end();
      } else {
        // Deletion is recorded by fingerprint, so a built-in pet without one cannot be on that
        // list and is shown.
        seen = true;
      }
    } else {
      // Other pets need an owner equal to the given account. Without an account, or without a sync
      // record, they stay hidden.
      seen = pet.sync && pet.sync->owner_account_id && account && *pet.sync->owner_account_id == *account;
    }
    if (seen) out.push_back(std::move(pet));
  }
  return out;
}

std::optional<InstalledPet> find_installed_pet(const ZededuManager& mgr, std::string_view id) {
  for (auto& pet : mgr.pet_list()) {
    // Moves out of the temporary copy pet_list returned, so the manager's own list is not touched.
    if (pet.meta.id == id) return std::move(pet);
  }
  return std::nullopt;
}

std::optional<fs::path> spritesheet_path_of(const ZededuManager& mgr, std::string_view id) {
  auto pet = find_installed_pet(mgr, id);
  if (!pet) return std::nullopt;
  auto sheet = spritesheet_in(pet->path, pet->meta);
  // Checked again because the sheet may have vanished since the scan that listed the pet.
  if (!sheet || !exists_at(*sheet)) return std::nullopt;
  return sheet;
}

Status remove_installed_pet(ZededuManager& mgr, std::string_view id) {
  // Goes on after a match, as several folders can carry the same id. The first failure ends the
  // loop, and an id that is not listed counts as success.
  for (const auto& pet : mgr.pet_list()) {
    if (pet.meta.id != id) continue;
    if (auto st = remove_listed_pet(mgr, pet); !st) return st;
  }
  return {};
}

// Removes the account's synced pets that `entries` lacks, so it must be given a complete list.
// With account "a" and entries holding 7, a pet of "a" with user_pet_id 9 goes, while one owned by
// "b" stays.
void merge_remote_pet_ids(ZededuManager& mgr, const std::vector<RemotePetEntry>& entries,
                          const std::optional<std::string>& account) {
  std::set<int64_t> listed;
  for (const auto& e : entries) listed.insert(e.user_pet_id);
  for (const auto& pet : mgr.pet_list()) {
    if (!pet.sync) continue;
    const auto& owner = pet.sync->owner_account_id;
    // Without an account, the pets recorded without an owner are the ones compared.
    const bool owned = account ? (owner && *owner == *account) : !owner;
    if (!owned || listed.contains(pet.sync->user_pet_id)) continue;
    (void)remove_listed_pet(mgr, pet);  // the next one is removed all the same
  }
}

// ---- the sync with the account --------------------------------------------------------------

// GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// The owner is the account being synced, as the entry carries none here.
PetSyncInfo record_of(const RemotePetEntry& e, std::string fingerprint, const std::optional<std::string>& account) {
  return PetSyncInfo{.fingerprint = std::move(fingerprint),
                     .user_pet_id = e.user_pet_id,
                     .pet_config_id = e.pet_config_id,
                     .source_url = e.source_url,
                     .oss_url = e.oss_url,
                     .zip_password = e.zip_password,
                     .owner_account_id = account};
}

bool owned_by(const PetSyncInfo& sync, const std::optional<std::string>& account) {
  // Two missing accounts do not match, unlike in merge_remote_pet_ids, where a pet without an
  // owner belongs to the signed-out state.
  return account && sync.owner_account_id && *sync.owner_account_id == *account;
}

// The first listed pet the entry stands for: an unsynced pet of the same id, or a pet synced
// with the same package that is built-in or the account's own.
std::optional<InstalledPet> match_entry(const ZededuManager& mgr, const RemotePetEntry& e,
                                        const std::optional<std::string>& account) {
  for (auto& pet : mgr.pet_list()) {
    // An unsynced pet has no fingerprint on record, so its id decides; for a synced pet the id is
    // ignored.
    if (!pet.sync && pet.meta.id == e.pet_id) return std::move(pet);
    if (pet.sync && pet.sync->fingerprint == e.fingerprint && (pet.builtin || owned_by(*pet.sync, account))) {
      return std::move(pet);
    }
  }
  return std::nullopt;
}

// Edits a copy and puts it back whole, so no other change to the list may happen in between or it
// would be overwritten. The first pet with the id is changed.
void set_listed_sync(ZededuManager& mgr, const std::string& id, const PetSyncInfo& info) {
  auto pets = mgr.pet_list();
  for (auto& pet : pets) {
    if (pet.meta.id != id) continue;
    pet.sync = info;
    break;
  }
  mgr.replace_pet_list(std::move(pets));
}

}  // namespace

boost::asio::awaitable<Result<InstalledPet>> install_remote_pet(ZededuManager& mgr, std::string bytes,
                                                                const RemotePetEntry& entry,
                                                                const std::optional<std::string>& account) {
  if (!entry.zip_password) co_return fail("远端宠物包缺少压缩密码");
  // With no service given, the install neither re-packs nor uploads a package that already came
  // from the account.
  const std::optional<PetService> no_service;
  co_return co_await install_pet_from_zip(mgr, std::move(bytes), entry.source_url, no_service, account,
                                          entry.zip_password);
}

// The manager, service and account are held by reference across the awaits, so they must outlive
// the whole coroutine.
boost::asio::awaitable<Status> sync_pet_library(ZededuManager& mgr, const PetService& service,
                                                const std::optional<std::string>& account) {
  co_await register_builtin_pets(mgr, service, account);

  auto list = co_await fetch_remote_pets(mgr.service_client(), service);
  // Ends here before anything is compared, so a failed fetch removes no local pet.
  if (!list) co_return fail(list.error());

  // A list cut short proves nothing about the pets it lacks: they stay until a full one.
  if (list->complete) {
    // Runs before the entries are matched, so none is matched to a pet that is about to be
    // removed.
    merge_remote_pet_ids(mgr, list->pets, account);
  } else {
    log::get(kRemoteLogTarget)->warn("[zededu] pet list incomplete; local pets not on it are kept");
  }

  for (const auto& entry : list->pets) {
    // A matched pet is not downloaded again; at most its sync.json is rewritten, and the reload
    // below brings that into the list.
    if (auto pet = match_entry(mgr, entry, account)) {
      const std::string fingerprint = pet->sync ? pet->sync->fingerprint : entry.fingerprint;
      const PetSyncInfo record = record_of(entry, fingerprint, account);
      // An up-to-date library is the common case: a file that already says this is left alone.
      if (files::read_file(pet->path / kSyncInfoFile).value_or("") == pet_sync_info_pretty(record)) continue;
      (void)write_sync_info_in(pet->path, record);
      continue;
    }
    if (entry.builtin) continue;
    // The oss_url is preferred, with source_url as the fallback. An entry without either, or whose
    // download or install fails, is skipped and the rest go on.
    const auto& url = entry.oss_url ? entry.oss_url : entry.source_url;
    if (!url) continue;
    auto bytes = co_await download_bytes(mgr.transfer_client(), std::string(*url));
    if (!bytes) continue;
    auto installed = co_await install_remote_pet(mgr, std::move(*bytes), entry, account);
    if (!installed) continue;
    const PetSyncInfo record = record_of(entry, entry.fingerprint, account);
    // The list follows the file, so it claims no link that was not written. Later entries are
    // matched against it, so a second one with the same fingerprint finds this pet.
    if (write_sync_info_in(installed->path, record)) set_listed_sync(mgr, installed->meta.id, record);
  }

  // Needed before the active pet is looked up, because the sync files rewritten in the loop are
  // not yet in the list.
  reload_installed_pets(mgr);
  if (list->active_user_pet_id) {
    for (const auto& pet : mgr.pet_list()) {
      // The account names its active pet by user_pet_id, while the local record stores the pet's
      // own id, so the synced pets translate one to the other.
      if (!pet.sync || pet.sync->user_pet_id != *list->active_user_pet_id) continue;
      if (!pet.builtin && !owned_by(*pet.sync, account)) continue;
      (void)save_active_pet(mgr.pets_dir(), account, pet.meta.id);
      break;
    }
  }
  co_return Status{};
}

#pragma GCC diagnostic pop

}  // namespace nimbet::pets
