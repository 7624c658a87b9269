// A small inflater for Deflate64 ("enhanced deflate", zip method 9), which zlib does not
// decode: a 64 KiB window, length code 285 with 16 extra bits, distance codes 30 and 31.
// With deflate64 false it decodes plain DEFLATE, which lets tests check it against zlib.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pets/zip/zip_decoders.h"

namespace nimbet::pets::zip {

class Inflater final : public Decoder {
 public:
  Inflater(Source& source, bool deflate64);
  Result<std::size_t> read(std::span<uint8_t> out) override;

 private:
  struct Huffman {
    std::array<uint16_t, 16> count{};
    std::vector<uint16_t> symbol;
  };
  enum class State { Header, Stored, Codes, Done, Failed };

  void header();
  void dynamic_tables();
  void step_codes(std::span<uint8_t> out, std::size_t& n);
  uint8_t next_byte();
  uint32_t bits(int n);
  int decode(const Huffman& h);
  static int construct(Huffman& h, const uint8_t* lengths, int n);
  void emit(std::span<uint8_t> out, std::size_t& n, uint8_t b);

  Source& source_;
  const bool deflate64_;
  std::span<const uint8_t> in_;
  std::size_t in_pos_ = 0;
  uint32_t bitbuf_ = 0;
  int bitcnt_ = 0;

  State state_ = State::Header;
  bool last_ = false;
  uint32_t stored_left_ = 0;
  Huffman lencode_, distcode_;
  std::vector<uint8_t> window_;
  uint64_t total_ = 0;
  uint32_t copy_len_ = 0;
  uint32_t copy_dist_ = 0;
  std::string error_;
};

}  // namespace nimbet::pets::zip
