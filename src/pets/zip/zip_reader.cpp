/*
 * Parses the directory of an in-memory archive into entries and turns a chosen entry into a
 * checked stream. Archive::open() finds the end record, takes the directory's place from it or its
 * ZIP64 counterpart, and reads the records. open_entry() follows an entry's offset to its data,
 * settles method and password, and sets up a Source. The first read() adds the decoder; reads then
 * pull bytes through both and apply limits, size and CRC checks. Archive bytes are referenced,
 * never modified, so they must stay in place while streams are in use.
 */
#include "pets/zip/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "core/utf8.h"
#include "pets/zip/cp437.h"
#include "pets/zip/zip_crypto.h"
#include "pets/zip/zip_decoders.h"

namespace nimbet::pets::zip {

namespace {

// The largest value of the 16-bit comment length, which bounds the backward search in open().
constexpr std::size_t kMaxComment = 65535;
constexpr std::size_t kSourceChunk = 64 * 1024;

std::unexpected<ReadError> damaged(std::string text) { return std::unexpected(ReadError{Failure::Damaged, std::move(text)}); }
std::unexpected<ReadError> over_limit(std::string text) { return std::unexpected(ReadError{Failure::Limit, std::move(text)}); }

uint32_t crc_of(Bytes b) { return static_cast<uint32_t>(crc32_z(0, b.data(), b.size())); }

std::string_view as_text(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

class PlainSource final : public Source {
 public:
  explicit PlainSource(Bytes b) : b_(b) {}
  std::span<const uint8_t> data() override { return b_; }
  void consume(std::size_t n) override { b_ = b_.subspan(std::min(n, b_.size())); }
  const std::string& error() const override { return error_; }

 private:
  Bytes b_;
  // Stays empty, as nothing here can fail; it exists because error() returns a reference.
  std::string error_;
};

// Decrypts the stored bytes a chunk at a time, so that no whole copy of the entry is made.
class DecryptingSource final : public Source {
 public:
  DecryptingSource(Bytes cipher, std::optional<ZipCryptoKeys> keys, WinZipAes* aes)
      : cipher_(cipher), keys_(std::move(keys)), aes_(aes) {}
  std::span<const uint8_t> data() override {
    // A chunk is decrypted only after the previous one is fully consumed. Both ciphers carry state
    // from byte to byte, so the data must pass through once and in order; calling data() again
    // without consume() shows the same bytes. The span points into buf_ and is overwritten by the
    // next refill.
    if (pos_ == len_ && error_.empty() && !cipher_.empty()) {
      len_ = std::min(kSourceChunk, cipher_.size());
      buf_.resize(kSourceChunk);
      std::memcpy(buf_.data(), cipher_.data(), len_);
      cipher_ = cipher_.subspan(len_);
      pos_ = 0;
      std::span<uint8_t> piece(buf_.data(), len_);
      // Without keys_, aes_ must be non-null.
      if (keys_) {
        keys_->decrypt(piece);
      } else if (auto st = aes_->apply(piece); !st) {
        error_ = st.error();
        // An empty piece makes the caller look at error(), and the stored text blocks further
        // refills.
        len_ = 0;
      }
    }
    return {buf_.data() + pos_, len_ - pos_};
  }
  void consume(std::size_t n) override { pos_ += std::min(n, len_ - pos_); }
  const std::string& error() const override { return error_; }

 private:
  Bytes cipher_;
  std::optional<ZipCryptoKeys> keys_;
  WinZipAes* aes_;
  std::vector<uint8_t> buf_;
  std::size_t pos_ = 0, len_ = 0;
  std::string error_;
};

// a * b > limit, without overflow.
bool product_exceeds(uint64_t a, uint64_t b, uint64_t value) {
  // True when value is greater than a * b. If a exceeds value / b, the product is already above
  // value, so the multiplication runs only when it fits: for a = 100, b = 10, value = 1001 the
  // division gives 100, and 1001 > 1000 is true.
  if (a == 0 || b == 0) return value > 0;
  return a > value / b ? false : value > a * b;
}

struct Extras {
  bool ok = true;
  std::string error;
};

// Applies the extra fields of a central-directory record to the entry.
Extras read_extras(Bytes extra, Entry& e, bool& want_size, bool& want_csize, bool& want_offset) {
  FieldReader r(extra);
  // Four bytes are the id and length that open a field; fewer cannot start one.
  while (r.left() >= 4) {
    const uint16_t id = r.u16();
    const uint16_t len = r.u16();
    Bytes data = r.bytes(len);
    if (!r.ok()) break;  // padding or a cut field at the end: nothing more to learn
    FieldReader f(data);
    if (id == 0x0001) {
      // The field holds only the values whose 32-bit form is saturated, in this order. If just the
      // offset is, the first eight bytes are the offset, so the flags must be tested in this
      // sequence.
      if (want_size) e.size = f.u64();
      if (want_csize) e.compressed_size = f.u64();
      if (want_offset) e.local_offset = f.u64();
      if (!f.ok()) return {false, "damaged ZIP64 extra field"};
      // Keeps a second field of this id from replacing the values.
      want_size = want_csize = want_offset = false;
    } else if (id == 0x9901 && len >= 7) {
      // The length test above covers what is read here: 2 + 2 + 1 + 2 = 7 bytes.
      AesInfo a;
      a.version = f.u16();
      const uint16_t vendor = f.u16();
      a.strength = f.u8();
      a.method = f.u16();
      if (vendor == 0x4541) e.aes = a;  // "AE"
    } else if (id == 0x7075 && len >= 5) {
      // Info-ZIP's Unicode path: used while it still belongs to the name it was written for.
      const uint8_t version = f.u8();
      const uint32_t crc = f.u32();
      const std::string_view text = as_text(f.bytes(f.left()));
      // The CRC is taken over the raw bytes of the directory's name. If a tool renamed the entry
      // without updating this field, the two differ and the name decoded earlier stays.
      if (version == 1 && crc == crc_of(as_bytes(e.raw_name)) && utf8::is_valid(text) && !text.empty()) {
        e.name = std::string(text);
      }
    }
  }
  return {};
}

}  // namespace

std::expected<Archive, ReadError> Archive::open(Bytes bytes, const ReadLimits& limits) {
  if (bytes.size() < kEndLen) return damaged("not a zip archive: too short");
  // The end record is the last one whose comment fits in what follows it.
  std::optional<std::size_t> end_pos;
  // In a file of 100000 bytes, with an end record of 22, the search stops at 100000 - 22 - 65535 =
  // 34443; small files are searched down to 0.
  const std::size_t lowest = bytes.size() - kEndLen > kMaxComment ? bytes.size() - kEndLen - kMaxComment : 0;
  // The decrement sits in the condition, so the body sees positions from size - kEndLen down to
  // lowest inclusive, and the unsigned counter never wraps inside it.
  for (std::size_t p = bytes.size() - kEndLen + 1; p-- > lowest;) {
    FieldReader r(bytes.subspan(p, kEndLen));
    if (r.u32() != kEndSig) continue;
    r.skip(16);
    // Bytes behind the comment are tolerated. A signature whose comment length runs past the end
    // of the file is taken for chance data, and the search goes on.
    if (p + kEndLen + r.u16() <= bytes.size()) {
      end_pos = p;
      break;
    }
  }
  if (!end_pos) return damaged("not a zip archive: no end of central directory record");

  FieldReader end(bytes.subspan(*end_pos, kEndLen));
  end.u32();
  uint32_t disk = end.u16();
  uint32_t cd_disk = end.u16();
  uint64_t count_disk = end.u16();
  uint64_t count = end.u16();
  uint64_t cd_size = end.u32();
  uint64_t cd_offset = end.u32();
  std::size_t cd_limit = *end_pos;  // the directory lies before this

  // A field at its maximum means that the real value is in the ZIP64 record. A broken ZIP64 record
  // is therefore fatal only in this case; otherwise the values already read are kept. An intact
  // one replaces them either way.
  const bool saturated = count == 0xFFFF || count_disk == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF;
  if (*end_pos >= kZip64LocatorLen) {
    FieldReader loc(bytes.subspan(*end_pos - kZip64LocatorLen, kZip64LocatorLen));
    if (loc.u32() == kZip64LocatorSig) {
      loc.u32();  // disk of the ZIP64 end record
      const uint64_t rec = loc.u64();
      const std::size_t rec_limit = *end_pos - kZip64LocatorLen;
      // Comparing before subtracting keeps the unsigned difference from wrapping when rec points
      // past the locator.
      if (rec <= rec_limit && rec_limit - rec >= kZip64EndLen) {
        FieldReader z(bytes.subspan(static_cast<std::size_t>(rec), kZip64EndLen));
        if (z.u32() == kZip64EndSig) {
          z.u64();  // record size
          z.u16();
          z.u16();
          disk = z.u32();
          cd_disk = z.u32();
          count_disk = z.u64();
          count = z.u64();
          cd_size = z.u64();
          cd_offset = z.u64();
          // The directory must now end before the ZIP64 record, which itself precedes the end
          // record.
          cd_limit = static_cast<std::size_t>(rec);
        } else if (saturated) {
          return damaged("damaged ZIP64 end of central directory record");
        }
      } else if (saturated) {
        return damaged("ZIP64 end of central directory record out of bounds");
      }
    }
  }
  if (disk != 0 || cd_disk != 0 || count_disk != count) return damaged("archives split over several disks are not supported");
  // Written as a subtraction because cd_offset + cd_size could overflow with 64-bit values.
  if (cd_offset > cd_limit || cd_size > cd_limit - cd_offset) return damaged("central directory out of bounds");
  // Ties the announced count to bytes that are present, so the reserve() below cannot be driven by
  // the count alone: with records of at least 46 bytes, a directory of 460 allows 10 entries.
  if (count > cd_size / kCentralLen) return damaged("more entries announced than the central directory holds");
  if (count > limits.max_entries) return over_limit("too many entries");

  Archive a;
  a.bytes_ = bytes;
  a.limits_ = limits;
  a.entries_.reserve(static_cast<std::size_t>(count));
  FieldReader cd(bytes.subspan(static_cast<std::size_t>(cd_offset), static_cast<std::size_t>(cd_size)));
  for (uint64_t i = 0; i < count; ++i) {
    if (cd.u32() != kCentralSig) return damaged("bad central directory record " + std::to_string(i + 1));
    Entry e;
    e.made_by = cd.u16();
    cd.u16();  // version needed
    e.flags = cd.u16();
    e.method = cd.u16();
    e.dos_time = cd.u16();
    e.dos_date = cd.u16();
    e.crc = cd.u32();
    e.compressed_size = cd.u32();
    e.size = cd.u32();
    const uint16_t name_len = cd.u16();
    const uint16_t extra_len = cd.u16();
    const uint16_t comment_len = cd.u16();
    cd.u16();  // disk where the entry starts: one disk only
    cd.u16();  // internal attributes
    e.external_attributes = cd.u32();
    e.local_offset = cd.u32();
    const Bytes name = cd.bytes(name_len);
    const Bytes extra = cd.bytes(extra_len);
    cd.skip(comment_len);
    // One test covers the whole record; nothing read above is kept if the directory ran out.
    if (!cd.ok()) return damaged("truncated central directory");
    e.raw_name.assign(as_text(name));
    // Both names must be set before read_extras(), which checks the Unicode path against raw_name
    // and may then replace name.
    e.name = (e.flags & kFlagUtf8) ? utf8::lossy(e.raw_name) : cp437_to_utf8(e.raw_name);
    bool want_size = e.size == 0xFFFFFFFF, want_csize = e.compressed_size == 0xFFFFFFFF,
         want_offset = e.local_offset == 0xFFFFFFFF;
    // Only the saturated fields are looked up in the ZIP64 extra field; the others keep their
    // 32-bit values.
    if (auto x = read_extras(extra, e, want_size, want_csize, want_offset); !x.ok) return damaged(x.error);
    a.entries_.push_back(std::move(e));
  }
  return a;
}

// The state behind one stream. Member order matters, because destruction runs in reverse: the
// decoder goes before the source it reads, and the source before the AES object it points to.
struct EntryStream::Impl {
  Entry entry;
  ReadLimits limits;
  // The archive's own counter, shared by its streams, so max_total_size bounds them together.
  // Reading an entry twice counts it twice.
  std::shared_ptr<uint64_t> total;
  Bytes stored;  // after the encryption header (ZipCrypto) or the salt and verifier (AES)
  Bytes mac;     // AES: the 10-byte code that follows the stored bytes
  uint16_t method = 0;
  bool check_crc = true;
  std::unique_ptr<WinZipAes> aes;
  std::unique_ptr<Source> source;
  std::unique_ptr<Decoder> decoder;
  uint64_t produced = 0;
  uint32_t crc = 0;
  bool done = false;
  std::optional<ReadError> failed;

  std::unexpected<ReadError> stop(ReadError e) {
    failed = e;
    return std::unexpected(std::move(e));
  }

  std::expected<std::size_t, ReadError> read(std::span<uint8_t> out) {
    if (failed) return std::unexpected(*failed);
    // An empty buffer also yields 0, which then says nothing about the end.
    if (done || out.empty()) return 0;
    if (!decoder) {
      // The code covers the ciphertext, so the first read() goes over all stored bytes before it
      // decrypts one. This has to precede make_decoder(), because setting up LZMA already pulls
      // data from the source.
      if (aes) {
        auto code = aes->mac(stored);
        if (!code) return stop({Failure::Damaged, code.error()});
        if (!std::equal(code->begin(), code->end(), mac.begin(), mac.end())) {
          return stop({Failure::Damaged, "authentication code mismatch (wrong password or damaged data)"});
        }
      }
      DecoderOptions o;
      o.size = entry.size;
      o.lzma_eos_marker = (entry.flags & kFlagLzmaEos) != 0;
      o.memory_limit = limits.decoder_memory;
      auto d = make_decoder(method, *source, o);
      if (!d) return stop({Failure::Damaged, d.error()});
      decoder = std::move(*d);
    }
    // Reached on the call after the last byte, or on the first call for an entry of size 0. A
    // caller has to read until it gets 0; stopping after the declared number of bytes skips the
    // checks below.
    if (produced == entry.size) {
      // The declared size is reached: the stream must end here.
      uint8_t probe = 0;
      // Asking for one byte more makes the decoder run to its end, so a truncated ending surfaces
      // as an error and surplus data as a count of 1.
      auto more = decoder->read({&probe, 1});
      if (!more) return stop({Failure::Damaged, more.error()});
      if (*more > 0) return stop({Failure::Damaged, "entry holds more data than its declared size"});
      if (check_crc && crc != entry.crc) return stop({Failure::Damaged, "CRC mismatch"});
      done = true;
      return 0;
    }
    // Never asks for more than is left of the declared size; the minimum is taken in 64 bits
    // before the cast.
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(out.size(), entry.size - produced));
    auto got = decoder->read(out.first(want));
    if (!got) return stop({Failure::Damaged, got.error()});
    if (*got == 0) return stop({Failure::Damaged, "entry data ends before its declared size"});
    const uint64_t after = produced + *got;
    // Checked before anything is counted, so a refused piece leaves the totals unchanged although
    // its bytes are already in out. With max_ratio 100, ratio_floor 500 and 10 stored bytes, 1000
    // bytes pass and 1001 stop. A stored size of 0 counts as 1.
    if (after > limits.max_entry_size || *total + *got > limits.max_total_size ||
        (limits.max_ratio > 0 && after > limits.ratio_floor &&
         product_exceeds(limits.max_ratio, std::max<uint64_t>(entry.compressed_size, 1), after))) {
      return stop({Failure::Limit, "too large when unpacked"});
    }
    // The previous value seeds the next, so the CRC does not depend on how the reads are cut.
    crc = static_cast<uint32_t>(crc32_z(crc, out.data(), *got));
    produced = after;
    *total += *got;
    return *got;
  }
};

EntryStream::EntryStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EntryStream::~EntryStream() = default;
EntryStream::EntryStream(EntryStream&&) noexcept = default;

std::expected<std::size_t, ReadError> EntryStream::read(std::span<uint8_t> out) { return impl_->read(out); }

Result<EntryStream> Archive::open_entry(std::size_t index, std::optional<std::string_view> password) const {
  if (index >= entries_.size()) return fail("no such entry");
  const Entry& e = entries_[index];
  // The first test keeps the subtraction in the second from wrapping.
  if (e.local_offset > bytes_.size() || bytes_.size() - e.local_offset < kLocalLen) {
    return fail("local header out of bounds");
  }
  FieldReader lh(bytes_.subspan(static_cast<std::size_t>(e.local_offset)));
  if (lh.u32() != kLocalSig) return fail("bad local header");
  // The signature and these 22 bytes lead to the name length at offset 26. The skipped fields
  // repeat directory data, and the directory's values are the ones used.
  lh.skip(22);
  // These lengths must come from the local header, since its extra field may differ in length from
  // the directory's.
  const uint16_t name_len = lh.u16();
  const uint16_t extra_len = lh.u16();
  lh.skip(name_len + std::size_t{extra_len});
  if (!lh.ok()) return fail("local header out of bounds");
  const uint64_t data_start = e.local_offset + lh.pos();
  // lh.ok() has shown that data_start lies within the archive, so the subtraction cannot wrap.
  if (e.compressed_size > bytes_.size() - data_start) return fail("entry data out of bounds");
  Bytes data = bytes_.subspan(static_cast<std::size_t>(data_start), static_cast<std::size_t>(e.compressed_size));

  if (e.flags & kFlagStrongEncryption) return fail("strong encryption is not supported");
  auto impl = std::make_unique<EntryStream::Impl>();
  impl->entry = e;
  impl->limits = limits_;
  impl->total = produced_;
  impl->method = e.method;
  if (e.method == kAes) {
    if (!e.encrypted() || !e.aes) return fail("AES entry without its encryption fields");
    // For AES entries the method field only announces the encryption; the real compression method
    // is in the extra field, and it is the one tested below.
    impl->method = e.aes->method;
    // AE-2 entries do not store a CRC, so the authentication code alone vouches for their content.
    impl->check_crc = e.aes->version != 2;
  }
  if (!method_supported(impl->method)) return fail("unsupported compression method " + std::to_string(impl->method));

  if (!e.encrypted()) {
    impl->stored = data;
    impl->source = std::make_unique<PlainSource>(data);
    return EntryStream(std::move(impl));
  }
  if (!password) return fail("entry is encrypted and no password was given");
  if (e.method == kAes) {
    const std::size_t salt_len = aes_salt_len(e.aes->strength);
    // aes_salt_len() gives 0 for a strength outside 1 to 3.
    if (salt_len == 0) return fail("unknown AES strength " + std::to_string(e.aes->strength));
    // The data is laid out as salt, verifier, ciphertext, code. For AES-256 that is 16 + 2 + n +
    // 10, so 28 bytes is the least, with an empty ciphertext.
    if (data.size() < salt_len + kAesVerifierLen + kAesMacLen) return fail("AES entry too short");
    auto aes = WinZipAes::derive(*password, data.first(salt_len), e.aes->strength);
    if (!aes) return fail(aes.error());
    const auto verifier = (*aes)->verifier();
    // Two bytes let about one wrong password in 65536 through; the authentication code catches it
    // at the first read().
    if (!std::equal(verifier.begin(), verifier.end(), data.begin() + static_cast<std::ptrdiff_t>(salt_len))) {
      return fail("wrong password");
    }
    impl->stored = data.subspan(salt_len + kAesVerifierLen, data.size() - salt_len - kAesVerifierLen - kAesMacLen);
    impl->mac = data.last(kAesMacLen);
    impl->aes = std::move(*aes);
    // The source keeps a raw pointer, so impl->aes has to be filled first. Moving the stream later
    // is fine, as both objects stay on the heap.
    impl->source = std::make_unique<DecryptingSource>(impl->stored, std::nullopt, impl->aes.get());
    return EntryStream(std::move(impl));
  }
  if (data.size() < kZipCryptoHeaderLen) return fail("encrypted entry too short");
  ZipCryptoKeys keys(*password);
  uint8_t header[kZipCryptoHeaderLen];
  // A copy, because decryption works in place and the archive's bytes are read-only.
  std::memcpy(header, data.data(), sizeof header);
  // Needed for more than the check: it advances the keys over the header, so that they are in step
  // with the first data byte when handed to the source.
  keys.decrypt(header);
  // With a data descriptor the CRC was not known when the header was made: the time stands in.
  const uint8_t check = (e.flags & kFlagDescriptor) ? static_cast<uint8_t>(e.dos_time >> 8)
                                                    : static_cast<uint8_t>(e.crc >> 24);
  // A match of one byte does not prove the password: about one wrong one in 256 passes and shows
  // up later as a decoding or CRC error.
  if (header[kZipCryptoHeaderLen - 1] != check) return fail("wrong password");
  impl->stored = data.subspan(kZipCryptoHeaderLen);
  impl->source = std::make_unique<DecryptingSource>(impl->stored, std::move(keys), nullptr);
  return EntryStream(std::move(impl));
}

}  // namespace nimbet::pets::zip
