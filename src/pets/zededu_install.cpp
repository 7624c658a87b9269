/*
 * Turns a downloaded zip into an installed pet, and supplies the unpacking and packing steps for
 * that. The archive is unpacked into a temporary folder and checked there; with a service, the
 * files are packed again under a password from the service and uploaded. Only then is the new pet
 * folder built in a staging folder and renamed into place, and the manager's list is updated last.
 * So a failure at any earlier step leaves the pet that was installed before. The temporary folders
 * have fixed names inside the pets folder, so two installs must not run at the same time.
 */
#include "pets/zededu_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/unique_fd.h"
#include "core/utf8.h"
#include "pets/zededu_manager.h"
#include "pets/zip/zip_names.h"
#include "pets/zip/zip_writer.h"

namespace nimbet::pets {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyChunk = 64 * 1024;

using Fd = UniqueFd;

std::string errno_text(int err) { return std::strerror(err); }

// Loops because write may accept fewer bytes than asked: of 65536 bytes with 40000 taken, the next
// round offers the remaining 25536. A call interrupted by a signal is repeated and not reported.
Status write_all(int fd, const uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// An error of the reader's bounds is the archive's fault as a whole, not one entry's.
std::string entry_failure(const zip::ReadError& e, const char* prefix) {
  if (e.kind == zip::Failure::Limit) return "Invalid zip: package " + e.text;
  return prefix + e.text;
}

// Copies the entry in chunks, so memory use does not grow with the file. A failure may leave a
// partial file behind, which goes when the caller drops the extraction folder.
Status extract_file(zip::EntryStream& stream, const fs::path& target) {
  std::error_code ec;
  // The error is not checked here because the open below fails if the folder could not be made,
  // and reports it.
  fs::create_directories(target.parent_path(), ec);
  // Never write through a link: an existing one is replaced, not followed.
  if (fs::is_symlink(fs::symlink_status(target, ec))) fs::remove(target, ec);
  // O_NOFOLLOW backs up the removal above: if a link still stands at the target, the open fails
  // instead of writing to where it points.
  Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail("Create file failed: " + errno_text(errno) + ": " + target.string());
  std::vector<uint8_t> buf(kCopyChunk);
  for (;;) {
    auto n = stream.read(buf);
    if (!n) return fail(entry_failure(n.error(), "Extract file failed: "));
    if (*n == 0) break;
    if (auto st = write_all(fd.get(), buf.data(), *n); !st) return fail("Extract file failed: " + st.error());
  }
  // Closed by hand because a delayed write error may surface only here. release() gives up
  // ownership first, so the destructor does not close the descriptor a second time.
  if (::close(fd.release()) != 0) return fail("Extract file failed: " + errno_text(errno));
  return {};
}

}  // namespace

// Stops at the first error and keeps what was already written, so callers unpack into a folder
// they discard. Entries are handled in archive order.
Status extract_zip(std::string_view bytes, const fs::path& dest, std::optional<std::string_view> password,
                   const zip::ReadLimits& limits) {
  auto archive = zip::Archive::open(zip::as_bytes(bytes), limits);
  if (!archive) return fail(entry_failure(archive.error(), "Invalid zip: "));
  const auto& entries = archive->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const zip::Entry& e = entries[i];
    // Opened before the name is judged, so an entry that cannot be opened, for instance for want
    // of its password, fails the whole archive even if its name would be skipped.
    auto stream = archive->open_entry(i, password);
    if (!stream) return fail("Zip entry error: " + stream.error() + " (" + e.name + ")");
    auto parts = zip::enclosed_components(e.name);
    // A name with no enclosed path below `dest` is passed over, and the remaining entries are
    // still unpacked.
    if (!parts) continue;
    fs::path target = dest;
    for (const auto& p : *parts) target /= p;
    if (zip::is_folder_name(e.name)) {
      std::error_code ec;
      fs::create_directories(target, ec);
      continue;
    }
    if (parts->empty()) continue;  // a file name that names the destination itself
    if (auto st = extract_file(*stream, target); !st) return st;
  }
  return {};
}

// Looks in the folder itself and then exactly one level down: "pet.json" and "cat/pet.json" are
// found, "a/b/pet.json" is not. If several subfolders qualify, the first in directory order wins,
// and that order is unspecified.
Result<fs::path> find_pet_json(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir / "pet.json", ec))) return dir / "pet.json";
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sub;
    if (!it->is_directory(sub)) continue;
    if (fs::exists(fs::symlink_status(it->path() / "pet.json", sub))) return it->path() / "pet.json";
  }
  return fail("No pet.json found in zip");
}

// Recurses with `root` unchanged, so names stay relative to the package: root/img/a.png is stored
// as "img/a.png". On failure `out` may already hold some files and should not be used.
Status collect_package_files(const fs::path& root, const fs::path& dir, std::vector<PackageFile>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return fail("Read package dir failed: " + ec.message() + ": " + dir.string());
  for (; !ec && it != end; it.increment(ec)) {
    // Judged by the entry's own type: a link, to a folder or a file, is neither.
    std::error_code st_ec;
    const fs::file_status st = it->symlink_status(st_ec);
    if (st_ec) continue;
    if (fs::is_directory(st)) {
      if (auto r = collect_package_files(root, it->path(), out); !r) return r;
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    const fs::path rel = it->path().lexically_relative(root);
    // lexically_relative gives an empty path when no relative form exists and a leading ".." when
    // the file lies outside `root`; neither may become an entry name.
    if (rel.empty() || *rel.begin() == "..") return fail("Package path error: " + it->path().string() + " is not under " + root.string());
    std::string name;
    for (const auto& part : rel) {
      // Each part is checked before it is joined with "/", so the entry name has no empty, "." or
      // ".." part that would lead elsewhere on unpacking.
      const std::string& s = part.native();
      if (s.empty() || s == "." || s == ".." || part.has_root_name() || part.has_root_directory()) {
        return fail("Invalid package path");
      }
      if (!utf8::is_valid(s)) return fail("Package path must be UTF-8");
      if (!name.empty()) name += '/';
      name += s;
    }
    out.emplace_back(std::move(name), it->path());
  }
  // A listing cut short would silently leave files out of the package.
  if (ec) return fail("Read package dir failed: " + ec.message() + ": " + dir.string());
  return {};
}

// Holds the finished archive in memory as the returned string. The first file that cannot be read
// fails the whole package, so none is left out unnoticed.
Result<std::string> write_pet_zip(const fs::path& pet_dir, std::string_view password) {
  std::vector<PackageFile> files;
  if (auto st = collect_package_files(pet_dir, pet_dir, files); !st) return fail(st.error());
  if (files.empty()) return fail("宠物包为空");
  if (files.size() > zip::kMaxPackageEntries) return fail("Too many files in package");
  // Directory order is unspecified, so sorting by name fixes the order of entries in the archive.
  std::sort(files.begin(), files.end(), [](const PackageFile& a, const PackageFile& b) { return a.first < b.first; });

  zip::PackageWriter writer{std::string(password)};
  for (const auto& [name, path] : files) {
    // The files were listed as regular files earlier; O_NOFOLLOW makes the open fail if one has
    // since been replaced by a link.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return fail("Read package file failed: " + errno_text(errno) + ": " + path.string());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail("Read package file failed: " + errno_text(errno));
    // Known too large before a byte is read.
    if (static_cast<uint64_t>(st.st_size) >= zip::kZip32Limit) return fail("Package too large");
    // The writer pulls the content through this callback, where 0 bytes means the end of the file.
    // It borrows `fd`, which stays open until this turn of the loop ends.
    auto added = writer.add(name, [&](std::span<uint8_t> buf) -> Result<std::size_t> {
      for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail("Read package file failed: " + errno_text(errno));
      }
    });
    if (!added) return fail(added.error());
  }
  return writer.finish();
}

// Query and fragment are cut first, then the last four characters are compared without regard to
// ASCII case: "a.ZIP?v=1" is reduced to "a.ZIP" and accepted, while "get?f=a.zip" is reduced to
// "get" and refused.
bool is_zip_url(std::string_view link) {
  const std::size_t cut = link.find_first_of("?#");
  if (cut != std::string_view::npos) link = link.substr(0, cut);
  if (link.size() < 4) return false;
  std::string tail(link.substr(link.size() - 4));
  for (auto& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == ".zip";
}

// ---- installing ---------------------------------------------------------------------------

namespace {

// What a checked package gives the install.
struct PackageParts {
  PetMeta meta;
  fs::path folder;      // the folder holding pet.json
  fs::path pet_json;
  // The name relative to the package folder, kept so that the installed copy lies where pet.json
  // refers to it.
  std::string sheet_name;
  // The same sheet resolved to its place in the unpacked folder; it is the source of the copy.
  fs::path sheet;
};

// Makes all checks on the unpacked files before anything is uploaded or the installed pet is
// touched.
Result<PackageParts> check_package(const fs::path& unpacked) {
  auto found = find_pet_json(unpacked);
  if (!found) return fail(found.error());
  auto meta = read_package_meta(*found);
  if (!meta) return fail(meta.error());
  PackageParts parts{.meta = std::move(*meta), .folder = found->parent_path(), .pet_json = *found};
  parts.sheet_name = parts.meta.spritesheet_path.value_or("spritesheet.webp");
  auto sheet = spritesheet_in(parts.folder, parts.meta);
  if (!sheet) return fail("Invalid spritesheet path: " + parts.sheet_name);
  std::error_code ec;
  if (!fs::exists(*sheet, ec)) return fail("Missing " + parts.sheet_name + " in zip");
  parts.sheet = *sheet;
  // The id names the folder that swap_in replaces, so an unusable one has to be refused here.
  if (!is_valid_pet_id(parts.meta.id)) return fail("Invalid pet id: " + parts.meta.id);
  return parts;
}

// The new pet folder, made whole in `stage`.
Status stage_pet(const InstallFileOps& ops, const PackageParts& parts, const fs::path& stage,
                 const std::optional<PetSyncInfo>& record) {
  const fs::path sheet_target = stage / parts.sheet_name;
  std::error_code ec;
  // The sheet name may hold a folder: "img/cat.webp" needs stage/img before the copy can succeed.
  fs::create_directories(sheet_target.parent_path(), ec);
  if (ec) return fail("Copy spritesheet failed: " + ec.message());
  if (auto err = ops.copy(parts.sheet, sheet_target)) return fail("Copy spritesheet failed: " + err.message());
  if (auto err = ops.copy(parts.pet_json, stage / "pet.json")) return fail("Copy pet.json failed: " + err.message());
  // Without an upload there is no record, and the pet is staged without a sync.json.
  if (record) {
    if (auto st = ops.write(stage / kSyncInfoFile, pet_sync_info_pretty(*record)); !st) {
      return fail("Write sync.json failed: " + st.error());
    }
  }
  return {};
}

// Puts `stage` in the place of `target`; the old folder comes back when the swap fails.
Status swap_in(const ZededuManager& mgr, const fs::path& stage, const fs::path& target) {
  const InstallFileOps& ops = mgr.options().files;
  // Whatever stands at the target is removed below: never one of the library's own files.
  const std::string id = target.filename().string();
  if (!is_valid_pet_id(id) || !is_direct_child(mgr.pets_dir(), target)) return fail("Invalid pet id: " + id);
  const fs::path aside = mgr.pets_dir() / kTmpReplaced;
  // A folder left from an interrupted swap would make the rename below fail, as a directory cannot
  // be renamed onto one that is not empty.
  drop_temp_dir(aside);
  std::error_code ec;
  // The link itself is examined, so even a link that points nowhere counts as something to move
  // aside.
  const bool had_old = fs::exists(fs::symlink_status(target, ec));
  if (had_old) {
    if (auto err = ops.rename(target, aside)) return fail("Create pet dir failed: " + err.message());
  }
  if (auto err = ops.rename(stage, target)) {
    if (had_old) (void)ops.rename(aside, target);
    return fail("Create pet dir failed: " + err.message());
  }
  // The result is dropped because the new pet is already in place; a leftover is cleared by the
  // next swap.
  if (had_old) (void)mgr.options().remover(aside);
  return {};
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Order matters here: check, upload, stage, swap, then list. The upload precedes every change to
// the installed pet, so a refusal by the service leaves the old one in use.
boost::asio::awaitable<Result<InstalledPet>> install_unpacked(ZededuManager& mgr, const fs::path& unpacked,
                                                              const std::optional<std::string>& source_url,
                                                              const std::optional<PetService>& service,
                                                              const std::optional<std::string>& owner) {
  auto parts = check_package(unpacked);
  if (!parts) co_return fail(parts.error());

  std::optional<PetSyncInfo> record;
  if (service) {
    auto password = co_await fetch_pet_zip_password(mgr.service_client(), *service, parts->meta.display_name);
    if (!password) co_return fail(password.error());
    // Packed from the folder that holds pet.json, so a wrapping folder disappears: "cat/pet.json"
    // in the download becomes "pet.json" in the upload.
    auto repacked = write_pet_zip(parts->folder, *password);
    if (!repacked) co_return fail(repacked.error());
    // Computed from the repacked bytes and not from the download, and before those bytes are moved
    // into the upload.
    const std::string fingerprint = sha256_hex(*repacked);
    PetUpload upload{.source_url = source_url,
                     .zip_password = *password,
                     .fingerprint = fingerprint,
                     .package = std::move(*repacked),
                     .meta = parts->meta,
                     .builtin = false,
                     .restore = true};
    auto uploaded = co_await upload_pet_package(mgr.service_client(), mgr.transfer_client(), *service, upload);
    if (!uploaded) co_return fail(uploaded.error());
    unmark_builtin_deleted(mgr.pets_dir(), fingerprint);
    record = std::move(*uploaded);
    // The owner and the password are added here, before stage_pet writes the record and the list
    // entry copies it.
    record->owner_account_id = owner;
    record->zip_password = *password;
  }

  const fs::path stage = mgr.pets_dir() / kTmpInstall;
  drop_temp_dir(stage);
  std::error_code ec;
  fs::create_directories(stage, ec);
  if (ec) co_return fail("Create pet dir failed: " + ec.message());
  const fs::path target = mgr.pets_dir() / parts->meta.id;
  Status placed = stage_pet(mgr.options().files, *parts, stage, record);
  // The swap runs only on a completely staged folder; the stage is then dropped whether either
  // step failed or not.
  if (placed) placed = swap_in(mgr, stage, target);
  drop_temp_dir(stage);
  if (!placed) co_return fail(placed.error());

  InstalledPet pet{.meta = parts->meta, .path = target, .installed = true, .builtin = false, .sync = record};
  auto pets = mgr.pet_list();
  // Removes an older entry with the same id, so a reinstall replaces the pet in the list instead
  // of showing it twice.
  std::erase_if(pets, [&](const InstalledPet& p) { return p.meta.id == pet.meta.id; });
  pets.push_back(pet);
  mgr.replace_pet_list(std::move(pets));
  co_return pet;
}

}  // namespace

// Owns the extraction folder: errors from unpacking and installing are kept in `result` and not
// returned at once, so that the folder is dropped on either path.
boost::asio::awaitable<Result<InstalledPet>> install_pet_from_zip(ZededuManager& mgr, std::string package,
                                                                  const std::optional<std::string>& source_url,
                                                                  const std::optional<PetService>& service,
                                                                  const std::optional<std::string>& owner_account_id,
                                                                  const std::optional<std::string>& zip_password) {
  auto tmp = prepare_temp_dir(mgr.pets_dir(), kTmpExtract);
  if (!tmp) co_return fail(tmp.error());
  // Only a starting value; both branches below assign the real outcome.
  Result<InstalledPet> result = fail("");
  Status unpacked = extract_zip(package, *tmp, zip_password);
  // Swapping with an empty string releases the buffer, which clear() would normally keep, so the
  // download does not occupy memory during the repacking and upload.
  std::string().swap(package);  // the unpacked files are all that is used from here
  if (!unpacked) {
    result = fail(unpacked.error());
  } else {
    result = co_await install_unpacked(mgr, *tmp, source_url, service, owner_account_id);
  }
  drop_temp_dir(*tmp);
  co_return result;
}

#pragma GCC diagnostic pop

}  // namespace nimbet::pets
