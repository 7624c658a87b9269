/*
 * Turns the encoded bytes of a sheet into a smaller PNG and into the outlines of its frames.
 * scale_sheet drives it all: decode picks a decoder by signature, scaled samples the pixels down,
 * encode_png packs them, and shapes_of reads the alpha of whichever picture is shown. Every stage
 * hands on a straight RGBA buffer with packed rows, so a row starts at y * width * 4. Failures
 * come back as empty optionals rather than exceptions. sheet_width_in_query stands apart and only
 * reads the wanted width from an address.
 */
#include "desktop/sheet_scale.h"

#include <png.h>
#include <sys/mman.h>
#include <webp/decode.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "desktop/sprite_match.h"

namespace nimbet::desktop {
namespace {

// Pixel buffers straight from the kernel and back. Through malloc, freeing one this big raises
// glibc's mmap threshold, and the next ones stay in the worker thread's heap for good.
class Pixels {
 public:
  // The mapping starts zeroed. When it fails, data_ stays null, so users test the object before
  // writing through data().
  explicit Pixels(std::size_t size) : size_(size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  }
  // Moving empties the source, so one object at a time owns the mapping and it is unmapped once.
  // Declaring the move also rules out copies.
  Pixels(Pixels&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  ~Pixels() {
    if (data_) munmap(data_, size_);
  }
  explicit operator bool() const { return data_ != nullptr; }
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

struct Rgba {
  int width = 0;
  int height = 0;
  Pixels pixels;  // straight (not premultiplied) RGBA, rows packed
};

// Pictures past this many pixels are not decoded here (the browser gets the file itself).
constexpr std::int64_t kMaxPixels = std::int64_t{1} << 26;

// Multiplied in 64 bits, so large header sizes cannot wrap. A picture that passes needs at most
// 2^26 * 4 = 2^28 bytes, which keeps w * 4 within an int as well.
bool sane_size(std::int64_t w, std::int64_t h) { return w > 0 && h > 0 && w * h <= kMaxPixels; }

std::optional<Rgba> decode_webp(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  int w = 0, h = 0;
  // Only the header is read here, so an oversized picture is turned down before its buffer is
  // mapped.
  if (!WebPGetInfo(data, bytes.size(), &w, &h) || !sane_size(w, h)) return std::nullopt;
  Rgba out{w, h, Pixels(static_cast<std::size_t>(w) * h * 4)};
  if (!out.pixels || !WebPDecodeRGBAInto(data, bytes.size(), out.pixels.data(), out.pixels.size(), w * 4)) return std::nullopt;
  return out;
}

std::optional<Rgba> decode_png(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  if (!sane_size(image.width, image.height)) {
    png_image_free(&image);
    return std::nullopt;
  }
  // Set before PNG_IMAGE_SIZE, which works out the byte count from the format. It also makes
  // libpng convert palette, grey or 16-bit files to 8-bit RGBA.
  image.format = PNG_FORMAT_RGBA;
  Rgba out{static_cast<int>(image.width), static_cast<int>(image.height), Pixels(PNG_IMAGE_SIZE(image))};
  // A row stride of 0 means packed rows. A finished read releases libpng's own state, so just the
  // paths that give up free it.
  if (!out.pixels || !png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

std::optional<Rgba> decode(std::string_view bytes) {
  // Bytes 4 to 7 hold the RIFF chunk's length, which differs per file, so they are skipped.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return decode_webp(bytes);
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return decode_png(bytes);
  return std::nullopt;
}

// Destination pixel i takes the source pixel under its centre, (i + 0.5) * src / dst; a centre
// on a boundary between two source pixels takes the first, as WebKit draws a pixelated image
// (halving takes the even pixels). In integers, so no rounding moves a boundary.
int source_of(int i, int src, int dst) {
  // With src 4 and dst 2, i = 0 gives (1 * 4 - 1) / 4 = 0 and i = 1 gives (3 * 4 - 1) / 4 = 2. The
  // last i stays below src, so the result is a valid index.
  return static_cast<int>((static_cast<std::int64_t>(2 * i + 1) * src - 1) / (2 * static_cast<std::int64_t>(dst)));
}

}  // namespace

std::optional<int> sheet_width_in_query(std::string_view query) {
  std::optional<int> found;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // A bare "w" without the equals sign is passed over like any other name.
    if (part.substr(0, 2) != "w=") continue;
    const auto digits = part.substr(2);
    int value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    const bool ok = !digits.empty() && digits.front() != '-' && digits.front() != '+' && ec == std::errc{} &&
                    end == digits.data() + digits.size() && value >= 1 && value <= kMaxSheetWidth;
    // A malformed later value also wipes an earlier good one: "w=768&w=x" gives nothing.
    found = ok ? std::optional<int>(value) : std::nullopt;
  }
  return found;
}

namespace {

// `src` at `width` pixels, height in proportion; nothing when no memory is left.
std::optional<Rgba> scaled(const Rgba& src, int width) {
  const int w = width;
  // Adding half the divisor rounds to nearest: 1872 rows at 768 of 1536 columns give 936. A very
  // flat picture would round to 0 rows, hence the floor of 1.
  const int h = std::max(1, static_cast<int>((static_cast<std::int64_t>(src.height) * w + src.width / 2) / src.width));
  Rgba out{w, h, Pixels(static_cast<std::size_t>(w) * h * 4)};
  if (!out.pixels) return std::nullopt;
  // The column mapping is the same for each row, so its divisions are done once per picture
  // instead of once per pixel.
  std::vector<int> columns(w);
  for (int x = 0; x < w; ++x) columns[x] = source_of(x, src.width, w);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = src.pixels.data() + static_cast<std::size_t>(source_of(y, src.height, h)) * src.width * 4;
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * w * 4;
    for (int x = 0; x < w; ++x) std::memcpy(dst + x * 4, row + static_cast<std::size_t>(columns[x]) * 4, 4);
  }
  return out;
}

std::optional<std::string> encode_png(const Rgba& pic) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(pic.width);
  image.height = static_cast<png_uint_32>(pic.height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // This libpng macro takes the image and the size themselves, not their addresses. It does a
  // trial write to learn the length, which then sizes the string for the real one.
  if (!png_image_write_get_memory_size(image, size, 0, pic.pixels.data(), 0, nullptr)) return std::nullopt;
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, pic.pixels.data(), 0, nullptr)) return std::nullopt;
  png.resize(size);
  return png;
}

constexpr std::uint8_t kOpaqueAlpha = 128;

// The pixels of each frame with an alpha of at least `alpha`, as SheetShapes gives them.
std::vector<std::vector<platform::LogicalRect>> frame_rects(const Rgba& pic, int columns, int rows, int frame_width,
                                                            int frame_height, std::uint8_t alpha) {
  // Row by row, so frame (fr, fc) sits at fr * columns + fc. A frame without matching pixels keeps
  // an empty list, and later indexes do not shift.
  std::vector<std::vector<platform::LogicalRect>> frames(static_cast<std::size_t>(columns) * rows);
  for (int fr = 0; fr < rows; ++fr) {
    for (int fc = 0; fc < columns; ++fc) {
      BoxMask mask(frame_width, frame_height);
      for (int y = 0; y < frame_height; ++y) {
        const std::uint8_t* line = pic.pixels.data() +
                                   (static_cast<std::size_t>(fr * frame_height + y) * pic.width +
                                    static_cast<std::size_t>(fc) * frame_width) * 4;
        for (int x = 0; x < frame_width; ++x) {
          if (line[x * 4 + 3] >= alpha) mask.set(x, y);
        }
      }
      frames[static_cast<std::size_t>(fr) * columns + fc] = mask.rects();
    }
  }
  return frames;
}

SheetShapes shapes_of(const Rgba& pic, int columns, int rows) {
  SheetShapes out;
  // Division rounds down, so leftover pixels at the right and bottom belong to no frame: 770
  // pixels in 8 columns give frames of 96 and leave 2 unused.
  out.frame_width = pic.width / columns;
  out.frame_height = pic.height / rows;
  out.frames = frame_rects(pic, columns, rows, out.frame_width, out.frame_height, kOpaqueAlpha);
  // A threshold of 1 takes in all that the opaque pass found plus the faint edges, so each opaque
  // outline lies within its touched one.
  out.touched = frame_rects(pic, columns, rows, out.frame_width, out.frame_height, 1);
  return out;
}

}  // namespace

ScaledSheet scale_sheet(std::string_view encoded, int width, int columns, int rows) {
  ScaledSheet out;
  if (width < 1 || width > kMaxSheetWidth) return out;
  auto src = decode(encoded);
  if (!src) return out;
  // A picture exactly `width` wide counts as not needing a shrink: png stays empty while the
  // shapes are still read from the source.
  const bool shrink = src->width > width;
  const std::optional<Rgba> small = shrink ? scaled(*src, width) : std::nullopt;
  if (shrink) {
    if (!small) return out;
    out.png = encode_png(*small);
  }
  const Rgba& shown = small ? *small : *src;
  // Keeps the divisions in shapes_of away from zero and makes each frame at least one pixel on
  // both sides. Counts of 0, as scaled_sheet_png passes, skip the shapes.
  if (columns > 0 && rows > 0 && shown.width >= columns && shown.height >= rows) {
    out.shapes = shapes_of(shown, columns, rows);
  }
  return out;
}

std::optional<std::string> scaled_sheet_png(std::string_view encoded, int width) {
  return scale_sheet(encoded, width, 0, 0).png;
}

}  // namespace nimbet::desktop
