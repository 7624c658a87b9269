// Helpers of the pet package tests: files, digests, folder trees, and archives built by hand
// where a test needs bytes no tool writes.
#pragma once
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace nimbet::test {

namespace fs = std::filesystem;

inline fs::path zip_fixture_dir() { return fs::path(NIMBET_SOURCE_DIR) / "tests/fixtures/zip"; }

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The parent folders are made first and an existing file is replaced. The temporary stream closes
// at the end of its statement, so the bytes can be read back as soon as this returns.
inline void spit(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

inline std::string sha256_hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Every file (its SHA-256) and folder ("dir") below `root`, by relative path; a link shows
// as "link".
inline std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> t;
  // The iterator does not enter linked folders by default, so a link that points back up the tree
  // cannot make this loop.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    // Links must be tested first: is_directory follows them and would report a link to a folder as
    // "dir".
    if (it->is_symlink()) t[rel] = "link";
    else if (it->is_directory()) t[rel] = "dir";
    else t[rel] = sha256_hex(slurp(it->path()));
  }
  return t;
}

// Appends the low n bytes of v, lowest first: le(out, 0x031E, 2) adds 1E 03. Higher bytes are
// dropped without notice, and n must not pass 8, the width of v.
inline void le(std::string& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Little-endian fields in order: {value, width in bytes}.
inline void put(std::string& out, std::initializer_list<std::pair<uint64_t, int>> fields) {
  for (const auto& [v, n] : fields) le(out, v, n);
}

inline std::string raw_deflate(const std::string& data, int level = 6) {
  z_stream z{};
  // Negative window bits give a bare deflate stream without zlib's header and checksum, which is
  // the form a zip entry stores.
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case lets the single Z_FINISH call below complete the stream; the string is
  // then cut to the bytes produced.
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One entry of a hand-made archive; sizes and CRC default to those of `data`.
struct RawEntry {
  std::string name;
  std::string data;                  // the uncompressed content
  std::string stored;                // the bytes stored (defaults to data)
  uint16_t method = 0;
  uint16_t flags = 0;
  uint32_t attrs = 0x81A40000;
  std::optional<uint64_t> size;      // declared uncompressed size
  std::optional<uint32_t> crc;
};

inline std::string raw_zip(const std::vector<RawEntry>& entries) {
  std::string local, central;
  for (const auto& e : entries) {
    // Only a stored entry (method 0) falls back to data. A compressed one with nothing in stored
    // is written with no bytes, so its caller must supply them.
    const std::string& stored = e.stored.empty() && e.method == 0 ? e.data : e.stored;
    const uint32_t crc = e.crc.value_or(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                                      static_cast<uInt>(e.data.size()))));
    // These 26 bytes are the same in the local and the central header, so they are built once and
    // put into both.
    std::string head;
    le(head, 20, 2);
    le(head, e.flags, 2);
    le(head, e.method, 2);
    le(head, 0, 2);
    le(head, 0x5821, 2);
    le(head, crc, 4);
    le(head, stored.size(), 4);
    le(head, e.size.value_or(e.data.size()), 4);
    le(head, e.name.size(), 2);
    le(head, 0, 2);
    le(central, 0x02014B50, 4);
    le(central, 0x031E, 2);
    central += head;
    le(central, 0, 2);
    le(central, 0, 2);
    le(central, 0, 2);
    le(central, e.attrs, 4);
    // At this point local ends just before this entry, so its size is the offset of the entry's
    // local header. Appending to local first would make the offset point past that header.
    le(central, local.size(), 4);
    central += e.name;
    le(local, 0x04034B50, 4);
    local += head + e.name + stored;
  }
  std::string out = local + central;
  le(out, 0x06054B50, 4);
  le(out, 0, 4);
  le(out, entries.size(), 2);
  le(out, entries.size(), 2);
  le(out, central.size(), 4);
  le(out, local.size(), 4);
  le(out, 0, 2);
  return out;
}

}  // namespace nimbet::test
