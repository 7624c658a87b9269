#include "pets/zededu_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/unique_fd.h"
#include "core/utf8.h"
#include "pets/zip/zip_names.h"
#include "pets/zip/zip_writer.h"

namespace nimbet::pets {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyChunk = 64 * 1024;

using Fd = UniqueFd;

std::string errno_text(int err) { return std::strerror(err); }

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

Status extract_file(zip::EntryStream& stream, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  // Never write through a link: an existing one is replaced, not followed.
  if (fs::is_symlink(fs::symlink_status(target, ec))) fs::remove(target, ec);
  Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail("Create file failed: " + errno_text(errno) + ": " + target.string());
  std::vector<uint8_t> buf(kCopyChunk);
  for (;;) {
    auto n = stream.read(buf);
    if (!n) return fail(entry_failure(n.error(), "Extract file failed: "));
    if (*n == 0) break;
    if (auto st = write_all(fd.get(), buf.data(), *n); !st) return fail("Extract file failed: " + st.error());
  }
  if (::close(fd.release()) != 0) return fail("Extract file failed: " + errno_text(errno));
  return {};
}

}  // namespace

Status extract_zip(std::string_view bytes, const fs::path& dest, std::optional<std::string_view> password,
                   const zip::ReadLimits& limits) {
  auto archive = zip::Archive::open(zip::as_bytes(bytes), limits);
  if (!archive) return fail("Invalid zip: " + archive.error().text);
  const auto& entries = archive->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const zip::Entry& e = entries[i];
    auto stream = archive->open_entry(i, password);
    if (!stream) return fail("Zip entry error: " + stream.error() + " (" + e.name + ")");
    auto parts = zip::enclosed_components(e.name);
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
    if (rel.empty() || *rel.begin() == "..") return fail("Package path error: " + it->path().string() + " is not under " + root.string());
    std::string name;
    for (const auto& part : rel) {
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

Result<std::string> write_pet_zip(const fs::path& pet_dir, std::string_view password) {
  std::vector<PackageFile> files;
  if (auto st = collect_package_files(pet_dir, pet_dir, files); !st) return fail(st.error());
  if (files.empty()) return fail("宠物包为空");
  if (files.size() > zip::kMaxPackageEntries) return fail("Too many files in package");
  std::sort(files.begin(), files.end(), [](const PackageFile& a, const PackageFile& b) { return a.first < b.first; });

  zip::PackageWriter writer{std::string(password)};
  for (const auto& [name, path] : files) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return fail("Read package file failed: " + errno_text(errno) + ": " + path.string());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail("Read package file failed: " + errno_text(errno));
    // Known too large before a byte is read.
    if (static_cast<uint64_t>(st.st_size) >= zip::kZip32Limit) return fail("Package too large");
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

}  // namespace nimbet::pets
