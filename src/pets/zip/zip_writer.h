// The writer of pet packages: every entry DEFLATE level 9 and encrypted with the traditional
// PKWARE cipher (also with the empty password), fixed date, time and attributes, no ZIP64,
// descriptors, extra fields or comments. The same entries and password give the same bytes.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace nimbet::pets::zip {

// Sizes and offsets are 32-bit fields where this value already means "see ZIP64".
inline constexpr uint64_t kZip32Limit = 0xFFFFFFFF;
inline constexpr std::size_t kMaxPackageEntries = 65535;

class PackageWriter {
 public:
  // Fills the buffer with the next bytes of the content; 0 at its end. Its error is returned
  // by add() unchanged.
  using ReadChunk = std::function<Result<std::size_t>(std::span<uint8_t>)>;

  // `limit` is the first size or offset that cannot be written (tests lower it).
  explicit PackageWriter(std::string password, uint64_t limit = kZip32Limit);

  // Appends one entry; entries are written in the order they are added.
  Status add(std::string_view name, const ReadChunk& read);
  // The whole archive.
  Result<std::string> finish();

 private:
  std::string password_;
  uint64_t limit_;
  std::string local_;
  std::string central_;
  std::size_t count_ = 0;
};

}  // namespace nimbet::pets::zip
