/*
 * Decodes a Deflate or Deflate64 stream on demand: the caller pulls bytes with read(), which
 * drives a state machine over block headers, stored bytes and Huffman codes. header() opens the
 * next block and prepares its tables; step_codes() emits one literal or sets up a match, which
 * read() then copies out of the window byte by byte. Helpers report bad data by throwing
 * InflateError, which read() catches and turns into a lasting failure.
 */
#include "pets/zip/inflate64.h"

namespace nimbet::pets::zip {

namespace {

constexpr int kMaxBits = 15;
// Must stay a power of two, since positions are masked with kWindow - 1, and must cover the
// farthest distance, 49153 + 16383 = 65536.
constexpr std::size_t kWindow = 65536;

struct InflateError {
  std::string text;
};

[[noreturn]] void bad(std::string text) { throw InflateError{std::move(text)}; }

// Indexed by symbol minus 257: symbol 266 gives entry 9, base 13 with 1 extra bit, so length 13 or
// 14.
constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint32_t kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
                                    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr uint8_t kCodeOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

}  // namespace

Inflater::Inflater(Source& source, bool deflate64) : source_(source), deflate64_(deflate64), window_(kWindow) {}

uint8_t Inflater::next_byte() {
  if (in_pos_ == in_.size()) {
    // A span is handed back only when all its bytes are used. An empty one from the source means
    // its end or its failure, told apart by error().
    source_.consume(in_.size());
    in_ = source_.data();
    in_pos_ = 0;
    if (in_.empty()) bad(source_.error().empty() ? "unexpected end of compressed data" : source_.error());
  }
  return in_[in_pos_++];
}

// Takes n bits (0 to 16), lowest first. Bytes are fetched only when needed, so fewer than 8 bits
// are left over, which the stored-block path relies on.
uint32_t Inflater::bits(int n) {
  while (bitcnt_ < n) {
    bitbuf_ |= static_cast<uint32_t>(next_byte()) << bitcnt_;
    bitcnt_ += 8;
  }
  const uint32_t v = bitbuf_ & ((1u << n) - 1);
  bitbuf_ >>= n;
  bitcnt_ -= n;
  return v;
}

// Huffman codes arrive highest bit first, so the code grows bit by bit. At each length, first is
// the lowest code and index the place of its symbol. With lengths {2, 1, 2} the symbols are
// ordered {1, 0, 2}; the bits 1, 1 miss at length 1, then give code 3 with first 2 and index 1,
// hence symbol 2.
int Inflater::decode(const Huffman& h) {
  int code = 0, first = 0, index = 0;
  for (int len = 1; len <= kMaxBits; ++len) {
    code |= static_cast<int>(bits(1));
    const int count = h.count[len];
    if (code - count < first) return h.symbol[index + (code - first)];
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  bad("invalid code");
}

// Canonical code from lengths: 0 complete, > 0 incomplete, < 0 over-subscribed.
int Inflater::construct(Huffman& h, const uint8_t* lengths, int n) {
  h.count.fill(0);
  for (int s = 0; s < n; ++s) h.count[lengths[s]]++;
  if (h.count[0] == n) return 0;
  int left = 1;
  for (int len = 1; len <= kMaxBits; ++len) {
    // left counts the codes still free at this length; one more bit doubles it. Below zero, more
    // codes are claimed than exist.
    left <<= 1;
    left -= h.count[len];
    if (left < 0) return left;
  }
  std::array<uint16_t, kMaxBits + 1> offs{};
  for (int len = 1; len < kMaxBits; ++len) offs[len + 1] = static_cast<uint16_t>(offs[len] + h.count[len]);
  h.symbol.assign(static_cast<std::size_t>(n), 0);
  for (int s = 0; s < n; ++s) {
    if (lengths[s] != 0) h.symbol[offs[lengths[s]]++] = static_cast<uint16_t>(s);
  }
  return left;
}

void Inflater::header() {
  if (last_) {
    state_ = State::Done;
    return;
  }
  last_ = bits(1) == 1;
  switch (bits(2)) {
    case 0: {
      bitbuf_ = 0;  // fewer than 8 bits remain: drop them to reach the byte boundary
      bitcnt_ = 0;
      const uint32_t len = bits(16);
      const uint32_t nlen = bits(16);
      if (len != (~nlen & 0xFFFF)) bad("stored block length mismatch");
      stored_left_ = len;
      state_ = State::Stored;
      return;
    }
    case 1: {
      uint8_t lengths[288 + 32];
      int s = 0;
      for (; s < 144; ++s) lengths[s] = 8;
      for (; s < 256; ++s) lengths[s] = 9;
      for (; s < 280; ++s) lengths[s] = 7;
      for (; s < 288; ++s) lengths[s] = 8;
      construct(lencode_, lengths, 288);
      for (s = 0; s < 32; ++s) lengths[s] = 5;
      construct(distcode_, lengths, 32);
      state_ = State::Codes;
      return;
    }
    case 2:
      dynamic_tables();
      state_ = State::Codes;
      return;
    default:
      bad("invalid block type");
  }
}

void Inflater::dynamic_tables() {
  const int nlen = static_cast<int>(bits(5)) + 257;
  const int ndist = static_cast<int>(bits(5)) + 1;
  const int ncode = static_cast<int>(bits(4)) + 4;
  if (nlen > 286 || ndist > (deflate64_ ? 32 : 30)) bad("bad counts");
  uint8_t lengths[320] = {};
  for (int i = 0; i < ncode; ++i) lengths[kCodeOrder[i]] = static_cast<uint8_t>(bits(3));
  if (construct(lencode_, lengths, 19) != 0) bad("incomplete code-length code");
  int index = 0;
  // Literal and distance lengths form one sequence, so a repeat may run across the border. The
  // code-length entries in the array are no longer needed and get overwritten.
  while (index < nlen + ndist) {
    int sym = decode(lencode_);
    if (sym < 16) {
      lengths[index++] = static_cast<uint8_t>(sym);
      continue;
    }
    uint8_t len = 0;
    int repeat = 0;
    if (sym == 16) {
      if (index == 0) bad("repeat with no first length");
      len = lengths[index - 1];
      repeat = 3 + static_cast<int>(bits(2));
    } else if (sym == 17) {
      repeat = 3 + static_cast<int>(bits(3));
    } else {
      repeat = 11 + static_cast<int>(bits(7));
    }
    if (index + repeat > nlen + ndist) bad("too many lengths");
    while (repeat--) lengths[index++] = len;
  }
  if (lengths[256] == 0) bad("no end-of-block code");
  int err = construct(lencode_, lengths, nlen);
  // An incomplete code is accepted only when its sole used symbol has a 1-bit code.
  if (err < 0 || (err > 0 && nlen != lencode_.count[0] + lencode_.count[1])) bad("bad literal/length code");
  err = construct(distcode_, lengths + nlen, ndist);
  if (err < 0 || (err > 0 && ndist != distcode_.count[0] + distcode_.count[1])) bad("bad distance code");
}

void Inflater::emit(std::span<uint8_t> out, std::size_t& n, uint8_t b) {
  out[n++] = b;
  window_[total_ & (kWindow - 1)] = b;
  ++total_;
}

void Inflater::step_codes(std::span<uint8_t> out, std::size_t& n) {
  int sym = decode(lencode_);
  if (sym < 256) {
    emit(out, n, static_cast<uint8_t>(sym));
    return;
  }
  if (sym == 256) {
    state_ = State::Header;
    return;
  }
  sym -= 257;
  if (sym >= 29) bad("invalid length code");
  uint32_t len = 0;
  // In Deflate64 this symbol gives 3 to 65538 bytes, against a fixed 258 in plain deflate.
  if (sym == 28 && deflate64_) len = 3 + bits(16);
  else len = kLenBase[sym] + bits(kLenExtra[sym]);
  const int dsym = decode(distcode_);
  if (dsym >= (deflate64_ ? 32 : 30)) bad("invalid distance code");
  const uint32_t dist = kDistBase[dsym] + bits(kDistExtra[dsym]);
  if (dist > total_) bad("distance too far back");
  // Only recorded here: read() does the copying, so a match can span several calls when the output
  // fills up.
  copy_len_ = len;
  copy_dist_ = dist;
}

// Returns fewer bytes than asked only at the end of the stream. Each pass of the loop writes at
// most one byte, so out cannot overflow. After an error the count of bytes already written is
// lost, and later calls return the same error.
Result<std::size_t> Inflater::read(std::span<uint8_t> out) {
  if (state_ == State::Failed) return fail(error_);
  std::size_t n = 0;
  try {
    while (n < out.size()) {
      if (copy_len_ > 0) {
        // Copying one byte at a time lets a match overlap its own output: distance 1 repeats the
        // last byte. At distance 65536 the slot is read just before emit() replaces it.
        emit(out, n, window_[(total_ - copy_dist_) & (kWindow - 1)]);
        --copy_len_;
        continue;
      }
      switch (state_) {
        case State::Header:
          header();
          break;
        case State::Stored:
          if (stored_left_ == 0) {
            state_ = State::Header;
          } else {
            emit(out, n, next_byte());
            --stored_left_;
          }
          break;
        case State::Codes:
          step_codes(out, n);
          break;
        case State::Done:
        case State::Failed:
          return n;
      }
    }
  } catch (const InflateError& e) {
    state_ = State::Failed;
    error_ = e.text;
    return fail(error_);
  }
  return n;
}

}  // namespace nimbet::pets::zip
