/*
 * Compresses and restores payloads with zlib, as bare DEFLATE data. An outgoing payload goes
 * through deflate_if_smaller, which calls raw_deflate only when compression is allowed and the
 * payload is long enough; raw_inflate undoes the result. Each call sets up and ends its own
 * stream, so calls share nothing.
 */
#include "wire/envelope.h"

#include <zlib.h>


namespace nimbet::wire {

namespace {
constexpr int kRawWindowBits = -15;
}

std::optional<std::string> raw_deflate(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, kRawWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // deflateBound gives the worst-case size, so the single Z_FINISH call can end the stream without
  // the buffer having to grow.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

std::optional<std::string> raw_inflate(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, kRawWindowBits) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // truncated input
  }
  inflateEnd(&zs);
  // Input that stops early leaves the loop with Z_BUF_ERROR and damaged input with Z_DATA_ERROR;
  // what was already unpacked is dropped.
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<std::string> deflate_if_smaller(std::string_view payload, bool deflate_allowed) {
  if (!deflate_allowed || payload.size() <= kDeflateThreshold) return std::nullopt;
  auto packed = raw_deflate(payload);
  if (!packed || packed->size() >= payload.size()) return std::nullopt;
  return packed;
}

}  // namespace nimbet::wire
