/*
 * Adapts zlib, bzip2, liblzma and zstd, plus a plain copy, to one pull interface: the caller asks
 * for output and the decoder draws input from its Source as the library accepts it. make_decoder()
 * picks the class for a method number and runs its init step, so a caller receives a decoder only
 * once that has succeeded. The classes built on these libraries share pump(), to which they pass a
 * lambda that makes one library call and reports the bytes taken and written. Their state carries
 * over between reads, so a decoder serves one forward pass over one entry.
 */
#include "pets/zip/zip_decoders.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <vector>

#include "pets/zip/inflate64.h"
#include "pets/zip/zip_bytes.h"

namespace nimbet::pets::zip {

namespace {

// The libraries count their input in unsigned int.
constexpr std::size_t kMaxFeed = 1u << 30;

// Copies at most one piece of the source per call, so a read may return less than out.size() while
// more is to come.
class StoredDecoder final : public Decoder {
 public:
  explicit StoredDecoder(Source& s) : s_(s) {}
  Result<std::size_t> read(std::span<uint8_t> out) override {
    auto in = s_.data();
    if (in.empty()) {
      // An empty piece means either the end or an error; asking error() first keeps a failed
      // source from passing for a complete entry.
      if (!s_.error().empty()) return fail(s_.error());
      return 0;
    }
    const std::size_t n = std::min(in.size(), out.size());
    std::memcpy(out.data(), in.data(), n);
    s_.consume(n);
    return n;
  }

 private:
  Source& s_;
};

// The common loop of the streaming libraries: feed what the source has (nothing at its end,
// so that output the library still holds comes out), stop when the buffer is full, the
// stream ends, or no progress is possible.
template <class Step>
Result<std::size_t> pump(Source& s, std::span<uint8_t> out, bool& ended, Step step) {
  // The step returns true at the end of the stream, false to go on, or an error, and sets used and
  // made. `ended` is the decoder's own flag: once it is set, later calls return 0 without entering
  // the library again.
  std::size_t produced = 0;
  while (!ended && produced < out.size()) {
    auto in = s.data();
    if (in.empty() && !s.error().empty()) return fail(s.error());
    in = in.first(std::min(in.size(), kMaxFeed));
    std::size_t used = 0, made = 0;
    auto rc = step(in, out.subspan(produced), used, made);
    if (!rc) return fail(rc.error());
    // Only what the library took is consumed; the rest comes back from data() on the next round,
    // so no input is lost or fed twice.
    s.consume(used);
    produced += made;
    if (*rc) {
      ended = true;
      break;
    }
    if (used == 0 && made == 0) {
      // Output already made is handed over first. The next call starts with produced at 0, meets
      // the same stall and reports it.
      if (produced > 0) break;
      return fail(in.empty() ? "unexpected end of compressed data" : "decoder made no progress");
    }
  }
  return produced;
}

class ZlibDecoder final : public Decoder {
 public:
  explicit ZlibDecoder(Source& s) : s_(s) {}
  ~ZlibDecoder() override {
    // Without a successful init() there is no zlib state to release.
    if (ready_) inflateEnd(&z_);
  }
  Status init() {
    // Negative window bits select raw deflate, here with a 32 KiB window: zip entries carry no
    // zlib header or trailer, which a value of 15 would demand.
    if (inflateInit2(&z_, -15) != Z_OK) return fail("zlib initialisation failed");
    ready_ = true;
    return {};
  }
  Result<std::size_t> read(std::span<uint8_t> out) override {
    return pump(s_, out, ended_, [this](Bytes in, std::span<uint8_t> o, std::size_t& used,
                                        std::size_t& made) -> Result<bool> {
      z_.next_in = const_cast<Bytef*>(in.data());
      z_.avail_in = static_cast<uInt>(in.size());
      z_.next_out = o.data();
      z_.avail_out = static_cast<uInt>(std::min(o.size(), kMaxFeed));
      const uInt out_before = z_.avail_out;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      // zlib counts both avail fields down, so the differences are the bytes moved: 1000 offered
      // and 200 left gives used = 800.
      used = in.size() - z_.avail_in;
      made = out_before - z_.avail_out;
      if (rc == Z_STREAM_END) return true;
      // Z_BUF_ERROR says that nothing could move with these buffers, not that the data is bad;
      // pump() judges it by the counts. msg can be null, hence the fallback text.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(z_.msg ? z_.msg : "invalid deflate data");
      return false;
    });
  }

 private:
  Source& s_;
  z_stream z_{};
  bool ready_ = false;
  bool ended_ = false;
};

class Bzip2Decoder final : public Decoder {
 public:
  explicit Bzip2Decoder(Source& s) : s_(s) {}
  ~Bzip2Decoder() override {
    if (ready_) BZ2_bzDecompressEnd(&bz_);
  }
  Status init() {
    // The zeros ask for no diagnostic output and for the faster algorithm, which takes more memory
    // than the small one.
    if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) return fail("bzip2 initialisation failed");
    ready_ = true;
    return {};
  }
  Result<std::size_t> read(std::span<uint8_t> out) override {
    return pump(s_, out, ended_, [this](Bytes in, std::span<uint8_t> o, std::size_t& used,
                                        std::size_t& made) -> Result<bool> {
      bz_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
      bz_.avail_in = static_cast<unsigned>(in.size());
      bz_.next_out = reinterpret_cast<char*>(o.data());
      bz_.avail_out = static_cast<unsigned>(std::min(o.size(), kMaxFeed));
      const unsigned out_before = bz_.avail_out;
      const int rc = BZ2_bzDecompress(&bz_);
      used = in.size() - bz_.avail_in;
      made = out_before - bz_.avail_out;
      if (rc == BZ_STREAM_END) return true;
      // A call that stalls for lack of input still returns BZ_OK, so it needs no case of its own
      // here: pump() notices that used and made are both 0.
      if (rc != BZ_OK) return fail("invalid bzip2 data (" + std::to_string(rc) + ")");
      return false;
    });
  }

 private:
  Source& s_;
  bz_stream bz_{};
  bool ready_ = false;
  bool ended_ = false;
};

std::string lzma_text(lzma_ret rc) {
  switch (rc) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "LZMA dictionary too large";
    case LZMA_FORMAT_ERROR: return "not an LZMA/XZ stream";
    case LZMA_OPTIONS_ERROR: return "unsupported LZMA options";
    case LZMA_DATA_ERROR: return "corrupt LZMA data";
    case LZMA_BUF_ERROR: return "unexpected end of compressed data";
    default: return "LZMA error " + std::to_string(static_cast<int>(rc));
  }
}

// Hands out a few bytes of its own before those of another source.
class PrefixedSource final : public Source {
 public:
  // The prefix is copied because init_lzma() passes a local array; the other source is only
  // referenced and must outlive this object.
  PrefixedSource(std::span<const uint8_t> prefix, Source& rest) : prefix_(prefix.begin(), prefix.end()), rest_(rest) {}
  std::span<const uint8_t> data() override {
    if (pos_ < prefix_.size()) return std::span<const uint8_t>(prefix_).subspan(pos_);
    return rest_.data();
  }
  void consume(std::size_t n) override {
    // A piece from data() never spans both sources, so n should not exceed what data() showed: an
    // excess over the prefix is dropped, not passed on to rest_.
    if (pos_ < prefix_.size()) pos_ += std::min(n, prefix_.size() - pos_);
    else rest_.consume(n);
  }
  const std::string& error() const override { return rest_.error(); }

 private:
  std::vector<uint8_t> prefix_;
  std::size_t pos_ = 0;
  Source& rest_;
};

// LZMA (method 14, behind a 4-byte header and 5 property bytes) and XZ (method 95).
class LzmaDecoder final : public Decoder {
 public:
  explicit LzmaDecoder(Source& s) : s_(&s) {}
  // Valid even if neither init function ran, since lzma_end() accepts a stream in its
  // LZMA_STREAM_INIT state.
  ~LzmaDecoder() override { lzma_end(&strm_); }

  Status init_xz(uint64_t memory_limit) {
    // With no flags set, decoding ends after the first XZ stream. liblzma applies the memory limit
    // while decoding, so exceeding it shows up in read(), not here.
    const lzma_ret rc = lzma_stream_decoder(&strm_, memory_limit, 0);
    if (rc != LZMA_OK) return fail(lzma_text(rc));
    return {};
  }

  // The zip form is turned into the ".lzma" header the alone decoder reads: properties and
  // the size (unknown when the stream carries an end marker).
  Status init_lzma(const DecoderOptions& o) {
    uint8_t head[9];
    std::size_t got = 0;
    // The source may deliver these 9 bytes in several pieces: 2 of version, 2 of properties
    // length, 5 of properties.
    while (got < sizeof head) {
      auto in = s_->data();
      if (in.empty()) return fail("LZMA header too short");
      const std::size_t n = std::min(in.size(), sizeof head - got);
      std::memcpy(head + got, in.data(), n);
      s_->consume(n);
      got += n;
    }
    // Little-endian: 05 00 gives 5, the only length that fits the fixed ".lzma" header built
    // below.
    const uint16_t props_len = static_cast<uint16_t>(head[2] | (head[3] << 8));
    if (props_len != 5) return fail("unsupported LZMA properties length " + std::to_string(props_len));
    uint8_t alone[13];
    std::memcpy(alone, head + 4, 5);
    // A dictionary larger than the entry is never used; cap it so that a forged one costs nothing.
    uint32_t dict = static_cast<uint32_t>(alone[1]) | (static_cast<uint32_t>(alone[2]) << 8) |
                    (static_cast<uint32_t>(alone[3]) << 16) | (static_cast<uint32_t>(alone[4]) << 24);
    // An entry of 10000 bytes that asks for a 64 MiB dictionary gets 10001; one of 100 bytes gets
    // the floor of 4096. Smaller requests stay as they are.
    const uint64_t need = std::max<uint64_t>(4096, o.size + 1);
    if (dict > need) dict = static_cast<uint32_t>(need);
    for (int i = 0; i < 4; ++i) alone[1 + i] = static_cast<uint8_t>(dict >> (8 * i));
    // All ones means "unknown" in this header, so decoding runs up to the end marker; a real size
    // ends it after that many bytes.
    const uint64_t size = o.lzma_eos_marker ? UINT64_MAX : o.size;
    for (int i = 0; i < 8; ++i) alone[5 + i] = static_cast<uint8_t>(size >> (8 * i));
    const lzma_ret rc = lzma_alone_decoder(&strm_, o.memory_limit);
    if (rc != LZMA_OK) return fail(lzma_text(rc));
    // The rebuilt 13 bytes come first, then the source from just behind the 9 consumed above. The
    // original source must be bound before s_ is redirected, or the prefix would read from itself.
    prefixed_ = std::make_unique<PrefixedSource>(alone, *s_);
    s_ = prefixed_.get();
    return {};
  }

  Result<std::size_t> read(std::span<uint8_t> out) override {
    return pump(*s_, out, ended_, [this](Bytes in, std::span<uint8_t> o, std::size_t& used,
                                         std::size_t& made) -> Result<bool> {
      strm_.next_in = in.data();
      strm_.avail_in = in.size();
      strm_.next_out = o.data();
      strm_.avail_out = o.size();
      // LZMA_FINISH tells liblzma that no input will follow. Once given, it must be given on every
      // later call, which holds because a source that has run dry stays empty.
      const lzma_ret rc = lzma_code(&strm_, in.empty() ? LZMA_FINISH : LZMA_RUN);
      used = in.size() - strm_.avail_in;
      made = o.size() - strm_.avail_out;
      if (rc == LZMA_STREAM_END) return true;
      if (rc == LZMA_BUF_ERROR) return false;  // no progress: the loop decides
      if (rc != LZMA_OK) return fail(lzma_text(rc));
      return false;
    });
  }

 private:
  // A pointer, not a reference, because init_lzma() redirects it to prefixed_.
  Source* s_;
  std::unique_ptr<PrefixedSource> prefixed_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
  bool ended_ = false;
};

class ZstdDecoder final : public Decoder {
 public:
  explicit ZstdDecoder(Source& s) : s_(s) {}
  ~ZstdDecoder() override { ZSTD_freeDStream(d_); }
  Status init(uint64_t memory_limit) {
    d_ = ZSTD_createDStream();
    if (!d_) return fail("zstd initialisation failed");
    // The limit is rounded down to a power of two: 10 MiB has bit width 24, so log is 23, a window
    // of 8 MiB. 256 MiB gives 28, which the clamp lowers to 27 (128 MiB), also the value for a
    // limit of 0.
    int log = memory_limit > 0 ? std::bit_width(memory_limit) - 1 : 27;
    log = std::clamp(log, 10, 27);
    ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, log);
    return {};
  }
  Result<std::size_t> read(std::span<uint8_t> out) override {
    return pump(s_, out, ended_, [this](Bytes in, std::span<uint8_t> o, std::size_t& used,
                                        std::size_t& made) -> Result<bool> {
      // Frames may follow one another: the stream ends where the input ends after a whole frame.
      if (in.empty() && frame_done_) return true;
      ZSTD_inBuffer ib{in.data(), in.size(), 0};
      ZSTD_outBuffer ob{o.data(), o.size(), 0};
      const std::size_t rc = ZSTD_decompressStream(d_, &ob, &ib);
      used = ib.pos;
      made = ob.pos;
      if (ZSTD_isError(rc)) return fail(std::string("invalid zstd data: ") + ZSTD_getErrorName(rc));
      // 0 means a frame is decoded and flushed. More input starts another frame and clears the
      // flag, so input that stops inside a frame reaches pump() as a stall and is reported as an
      // unexpected end.
      frame_done_ = rc == 0;
      return false;
    });
  }

 private:
  Source& s_;
  ZSTD_DStream* d_ = nullptr;
  bool frame_done_ = false;
  bool ended_ = false;
};

}  // namespace

// Must list the same methods as the switch in make_decoder(): open_entry() relies on it to refuse
// an entry before it looks at the password.
bool method_supported(uint16_t method) {
  switch (method) {
    case kStored:
    case kDeflate:
    case kDeflate64:
    case kBzip2:
    case kLzma:
    case kZstdOld:
    case kZstd:
    case kXz:
      return true;
    default:
      return false;
  }
}

Result<std::unique_ptr<Decoder>> make_decoder(uint16_t method, Source& source, const DecoderOptions& o) {
  // In the options 0 stands for "no limit", which liblzma has to be told as the largest value.
  // ZstdDecoder gets the unconverted limit, as its init() handles 0 itself.
  const uint64_t mem = o.memory_limit > 0 ? o.memory_limit : UINT64_MAX;
  switch (method) {
    case kStored:
      return std::make_unique<StoredDecoder>(source);
    case kDeflate: {
      auto d = std::make_unique<ZlibDecoder>(source);
      if (auto st = d->init(); !st) return fail(st.error());
      return d;
    }
    case kDeflate64:
      return std::make_unique<Inflater>(source, true);
    case kBzip2: {
      auto d = std::make_unique<Bzip2Decoder>(source);
      if (auto st = d->init(); !st) return fail(st.error());
      return d;
    }
    case kLzma: {
      auto d = std::make_unique<LzmaDecoder>(source);
      DecoderOptions lo = o;
      lo.memory_limit = mem;
      if (auto st = d->init_lzma(lo); !st) return fail(st.error());
      return d;
    }
    case kXz: {
      auto d = std::make_unique<LzmaDecoder>(source);
      if (auto st = d->init_xz(mem); !st) return fail(st.error());
      return d;
    }
    case kZstd:
    case kZstdOld: {
      auto d = std::make_unique<ZstdDecoder>(source);
      if (auto st = d->init(o.memory_limit); !st) return fail(st.error());
      return d;
    }
    default:
      return fail("unsupported compression method " + std::to_string(method));
  }
}

}  // namespace nimbet::pets::zip
