// Pet folders and packages made inside a test, each case the variant it needs.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pets/zip_test_util.h"

namespace nimbet::test {

inline std::string pet_json_text(const std::string& id, const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json j{{"id", id}, {"displayName", id + " name"}};
  j.update(extra);
  return j.dump();
}

// A plain stored package: pet.json and spritesheet.webp at its top, plus `more`.
inline std::string pet_package(const std::string& id, std::vector<RawEntry> more = {},
                               const std::string& sheet = "SHEET") {
  std::vector<RawEntry> entries{{.name = "pet.json", .data = pet_json_text(id)},
                                {.name = "spritesheet.webp", .data = sheet}};
  for (auto& e : more) entries.push_back(std::move(e));
  return raw_zip(entries);
}

struct PetDir {
  std::string folder;
  std::string id;
  std::optional<std::string> builtin_json;  // content of builtin.json
  std::optional<std::string> sync_json;     // content of sync.json
  bool sheet = true;
};

inline fs::path make_pet(const fs::path& pets, const PetDir& d) {
  const fs::path dir = pets / d.folder;
  spit(dir / "pet.json", pet_json_text(d.id));
  if (d.sheet) spit(dir / "spritesheet.webp", "S");
  if (d.builtin_json) spit(dir / "builtin.json", *d.builtin_json);
  if (d.sync_json) spit(dir / "sync.json", *d.sync_json);
  return dir;
}

inline std::string builtin_with(const std::string& fp) { return nlohmann::json{{"fingerprint", fp}}.dump(); }

inline std::string sync_with(const std::string& fp, int64_t user_pet_id, std::optional<std::string> owner) {
  nlohmann::json j{{"fingerprint", fp}, {"user_pet_id", user_pet_id}, {"pet_config_id", 1}};
  if (owner) j["owner_account_id"] = *owner;
  return j.dump();
}

// What tells a rewritten file from an untouched one.
struct FileStamp {
  ino_t inode = 0;
  int64_t mtime_ns = 0;
  std::string bytes;
  bool operator==(const FileStamp&) const = default;
};

inline FileStamp stamp(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {st.st_ino, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, slurp(p)};
}

// Every file below `root` with its stamp.
inline std::map<std::string, FileStamp> stamps_of(const fs::path& root) {
  std::map<std::string, FileStamp> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[e.path().lexically_relative(root).generic_string()] = stamp(e.path());
  }
  return out;
}

}  // namespace nimbet::test
