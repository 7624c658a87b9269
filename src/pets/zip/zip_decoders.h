// Decompressors of zip entry data, pulling their input from a Source and producing output on
// demand into the caller's buffer, so an entry is never held whole in memory.
#pragma once
#include <cstdint>
#include <memory>
#include <span>

#include "core/error.h"

namespace nimbet::pets::zip {

// Where an entry's stored bytes come from (plain, or decrypted piece by piece).
class Source {
 public:
  virtual ~Source() = default;
  // The next bytes; empty at the end (or after an error, which error() then holds).
  virtual std::span<const uint8_t> data() = 0;
  virtual void consume(std::size_t n) = 0;
  virtual const std::string& error() const = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Fills up to out.size() bytes; 0 means the stream has ended.
  virtual Result<std::size_t> read(std::span<uint8_t> out) = 0;
};

struct DecoderOptions {
  uint64_t size = 0;             // the entry's declared uncompressed size
  bool lzma_eos_marker = false;  // flag bit 1 of an LZMA entry
  uint64_t memory_limit = 0;     // bytes a decoder may allocate for its window
};

bool method_supported(uint16_t method);
// The decoder for a supported method; `source` outlives it.
Result<std::unique_ptr<Decoder>> make_decoder(uint16_t method, Source& source, const DecoderOptions& options);

}  // namespace nimbet::pets::zip
