// Reading zip archives held in memory: the central directory (ZIP64 included), entry names
// (UTF-8 or code page 437), and each entry's content as a stream checked against its size
// and CRC. Every field from the archive is bounds-checked; an entry never yields more bytes
// than its central-directory record declares.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "pets/zip/zip_bytes.h"

namespace nimbet::pets::zip {

// Bounds on what reading an archive may produce; the defaults bound nothing but the
// decoders' windows.
struct ReadLimits {
  uint64_t max_entries = UINT64_MAX;
  uint64_t max_entry_size = UINT64_MAX;  // bytes produced by one entry
  uint64_t max_total_size = UINT64_MAX;  // bytes produced by all entries of one archive
  // An entry that has produced more than `ratio_floor` bytes may produce at most
  // `max_ratio` times its stored size (0: no ratio bound).
  uint64_t max_ratio = 0;
  uint64_t ratio_floor = 0;
  uint64_t decoder_memory = 256ull << 20;  // window a decoder may allocate
};

struct AesInfo {
  uint16_t version = 0;  // 1: AE-1 (CRC checked), 2: AE-2 (CRC not stored)
  uint8_t strength = 0;  // 1, 2, 3: AES-128, -192, -256
  uint16_t method = 0;   // the compression method behind the encryption
};

struct Entry {
  std::string name;      // as text: UTF-8 (flag bit 11 or the Unicode path field) or from CP437
  std::string raw_name;  // the bytes of the central directory
  uint16_t made_by = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint64_t local_offset = 0;
  uint32_t external_attributes = 0;
  std::optional<AesInfo> aes;

  bool encrypted() const { return (flags & kFlagEncrypted) != 0; }
};

// The reasons a read stops that are the reader's bounds rather than damage.
enum class Failure { Damaged, Limit };

struct ReadError {
  Failure kind = Failure::Damaged;
  std::string text;
};

class Archive;

// One entry's content. read() gives the next bytes (0 at the end, after the size and CRC
// checks passed); after an error every further call fails again.
class EntryStream {
 public:
  ~EntryStream();
  EntryStream(EntryStream&&) noexcept;
  std::expected<std::size_t, ReadError> read(std::span<uint8_t> out);

  struct Impl;

 private:
  friend class Archive;
  explicit EntryStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Archive {
 public:
  // Reads the central directory. The bytes must outlive the archive and its streams.
  static std::expected<Archive, ReadError> open(Bytes bytes, const ReadLimits& limits = {});

  const std::vector<Entry>& entries() const { return entries_; }

  // Opens an entry: finds its data, checks the method and, for an encrypted entry, the
  // password against the check byte or the AES verifier. An entry stored without
  // encryption ignores the password.
  Result<EntryStream> open_entry(std::size_t index, std::optional<std::string_view> password) const;

  // Bytes produced by all entries read so far (the total the limits count).
  uint64_t produced() const { return *produced_; }

 private:
  Archive() = default;
  Bytes bytes_;
  ReadLimits limits_;
  std::vector<Entry> entries_;
  std::shared_ptr<uint64_t> produced_ = std::make_shared<uint64_t>(0);
};

}  // namespace nimbet::pets::zip
