/*
 * Builds an encrypted ZIP archive in memory. Each add pulls one entry's content through a
 * callback, compresses it, then appends a local record (header, name, encrypted data) to one
 * string and the matching directory record to another; finish joins the two and adds the end
 * record. The compressed data is held back until the content has ended, because the header in
 * front of it carries the CRC and both sizes. An entry that is refused leaves both strings and the
 * count as they were.
 */
#include "pets/zip/zip_writer.h"

#include <zlib.h>

#include <vector>

#include "pets/zip/zip_bytes.h"
#include "pets/zip/zip_crypto.h"

namespace nimbet::pets::zip {

namespace {

constexpr uint16_t kVersion = 20;
constexpr uint16_t kMadeBy = 0x0314;  // UNIX, 2.0
constexpr uint16_t kFlags = kFlagEncrypted | kFlagUtf8;
constexpr uint16_t kTime = 0;
// The year since 1980 sits in the top seven bits, the month in the next four and the day in the
// low five: 44, 1 and 1.
constexpr uint16_t kDate = 0x5821;  // 2024-01-01
constexpr uint32_t kAttributes = 0x81A40000;  // regular file, 0644
constexpr std::size_t kChunk = 64 * 1024;

const char* const kTooLarge = "Package too large";

// Owns one zlib stream. ok() must be checked before feed(), and deflateEnd runs only after a
// successful initialisation.
class Deflater {
 public:
  // Negative window bits give raw DEFLATE without the zlib header and trailer, which is the form
  // ZIP stores.
  Deflater() { ok_ = deflateInit2(&z_, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  bool ok() const { return ok_; }
  // Compresses `in` onto `out`; `finish` ends the stream.
  Status feed(std::span<const uint8_t> in, std::string& out, bool finish) {
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = static_cast<uInt>(in.size());
    uint8_t buf[kChunk];
    for (;;) {
      z_.next_out = buf;
      z_.avail_out = sizeof buf;
      const int rc = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return fail(z_.msg ? z_.msg : "deflate failed");
      out.append(reinterpret_cast<const char*>(buf), sizeof buf - z_.avail_out);
      // A round that fills buf may leave output pending, so the loop runs again. If nothing was
      // pending, deflate answers Z_BUF_ERROR with buf untouched and this test ends the loop.
      if (finish ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return {};
      if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(z_.msg ? z_.msg : "deflate failed");
    }
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

PackageWriter::PackageWriter(std::string password, uint64_t limit) : password_(std::move(password)), limit_(limit) {}

Status PackageWriter::add(std::string_view name, const ReadChunk& read) {
  if (count_ >= kMaxPackageEntries) return fail("Too many files in package");
  Deflater deflater;
  if (!deflater.ok()) return fail("Compress package failed: zlib initialisation failed");
  // Where the entry's compressed data will begin in the archive; adding the compressed size gives
  // the offset just after the entry.
  const uint64_t fixed = local_.size() + kLocalLen + name.size() + kZipCryptoHeaderLen;
  std::string compressed;
  uint32_t crc = 0;
  uint64_t size = 0;
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    auto n = read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    size += *n;
    if (size >= limit_) return fail(kTooLarge);
    // The CRC covers the plain content, before compression and encryption.
    crc = static_cast<uint32_t>(crc32_z(crc, buf.data(), *n));
    if (auto st = deflater.feed({buf.data(), *n}, compressed, false); !st) {
      return fail("Compress package failed: " + st.error());
    }
    if (fixed + compressed.size() >= limit_) return fail(kTooLarge);
  }
  if (auto st = deflater.feed({}, compressed, true); !st) return fail("Compress package failed: " + st.error());
  if (name.size() > 65535) return fail("Package filename too long");
  const uint64_t stored = kZipCryptoHeaderLen + compressed.size();
  // Checked again because ending the stream can emit much of the output. Past this line nothing
  // fails, so the appends below need no undoing.
  if (fixed + compressed.size() >= limit_ || stored >= limit_) return fail(kTooLarge);

  const uint32_t offset = static_cast<uint32_t>(local_.size());
  // Both records share this run of fields; the signature, and in the directory also the made-by
  // version, must be written before it.
  auto header = [&](std::string& out) {
    put16(out, kVersion);
    put16(out, kFlags);
    put16(out, kDeflate);
    put16(out, kTime);
    put16(out, kDate);
    put32(out, crc);
    put32(out, static_cast<uint32_t>(stored));
    put32(out, static_cast<uint32_t>(size));
    put16(out, static_cast<uint16_t>(name.size()));
    put16(out, 0);  // extra field
  };
  put32(local_, kLocalSig);
  header(local_);
  local_.append(name);
  ZipCryptoKeys keys(password_);
  // The cipher state moves on with every byte, so the encryption header goes first and the data
  // follows in order. The header's last byte is the top byte of the CRC, by which a reader can
  // check the password.
  for (std::size_t i = 0; i + 1 < kZipCryptoHeaderLen; ++i) local_.push_back(static_cast<char>(keys.encrypt(0)));
  local_.push_back(static_cast<char>(keys.encrypt(static_cast<uint8_t>(crc >> 24))));
  for (char c : compressed) local_.push_back(static_cast<char>(keys.encrypt(static_cast<uint8_t>(c))));

  put32(central_, kCentralSig);
  put16(central_, kMadeBy);
  header(central_);
  put16(central_, 0);  // comment
  put16(central_, 0);  // disk
  put16(central_, 0);  // internal attributes
  put32(central_, kAttributes);
  put32(central_, offset);
  central_.append(name);
  ++count_;
  return {};
}

// Refuses before anything is moved, so a failure leaves the writer intact. After success it is
// empty and can build another archive with the same password.
Result<std::string> PackageWriter::finish() {
  if (local_.size() >= limit_ || central_.size() >= limit_) return fail(kTooLarge);
  std::string out = std::move(local_);
  // The local records open the archive, so the offsets stored by add() hold unchanged and the
  // directory starts at their total size.
  const uint32_t cd_offset = static_cast<uint32_t>(out.size());
  const uint32_t cd_size = static_cast<uint32_t>(central_.size());
  out += central_;
  put32(out, kEndSig);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint16_t>(count_));
  put16(out, static_cast<uint16_t>(count_));
  put32(out, cd_size);
  put32(out, cd_offset);
  put16(out, 0);
  local_.clear();
  central_.clear();
  count_ = 0;
  return out;
}

}  // namespace nimbet::pets::zip
