/*
 * Checks how a sprite sheet is scaled down to a requested width, which pixels survive, and which
 * rectangles describe each frame's drawn area. Small pictures are built in memory, encoded as WebP
 * or PNG with the real libraries, passed to the scaler, and the PNG that comes back is decoded and
 * compared pixel by pixel. An empty result stands for a sheet that is not rescaled. The last test
 * covers reading the width from a query string.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <cstdint>
#include <vector>

#include "desktop/sheet_scale.h"

using namespace nimbet::desktop;

namespace {

// Pixels are stored row by row without padding, four bytes each in the order red, green, blue,
// alpha. at() packs them with red in the top byte, so one comparison covers colour and alpha; x
// and y must lie inside the picture.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  std::uint32_t at(int x, int y) const {
    const auto* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  }
};

// Every pixel distinct, with a translucent alpha that premultiplying would round away.
Picture numbered(int width, int height) {
  Picture p{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      auto* px = &p.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      // Red holds x and green holds y, so a wrong pixel reveals where it came from. This stays
      // unique only up to 256 pixels each way.
      px[0] = static_cast<std::uint8_t>(x);
      px[1] = static_cast<std::uint8_t>(y);
      px[2] = 201;
      // At alpha 3, a red of 15 premultiplied is 15 × 3 / 255 = 0.18 and rounds to 0, so a detour
      // through premultiplied colour would show. Alpha is not 0 because WebP's lossless encoder
      // may by default change the colour of fully transparent pixels.
      px[3] = static_cast<std::uint8_t>((x + y) % 2 ? 255 : 3);
    }
  }
  return p;
}

std::string as_webp(const Picture& p) {
  std::uint8_t* out = nullptr;
  const auto size = WebPEncodeLosslessRGBA(p.rgba.data(), p.width, p.height, p.width * 4, &out);
  // libwebp allocates the output, so it is copied before WebPFree releases it.
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

std::string as_png(const Picture& p) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = p.width;
  image.height = p.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // A macro that takes the image itself, not its address, and only works out the size. The second
  // call writes into the buffer, and a row stride of 0 means tightly packed rows.
  png_image_write_get_memory_size(image, size, 0, p.rgba.data(), 0, nullptr);
  std::string bytes(size, '\0');
  png_image_write_to_memory(&image, bytes.data(), &size, 0, p.rgba.data(), 0, nullptr);
  bytes.resize(size);
  return bytes;
}

Picture read_png(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()));
  // Must be set between the two read calls: the first fills in width, height and the file's own
  // format, while PNG_IMAGE_SIZE and the final read go by the format asked for here.
  image.format = PNG_FORMAT_RGBA;
  Picture p{static_cast<int>(image.width), static_cast<int>(image.height),
            std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, p.rgba.data(), 0, nullptr));
  return p;
}

// WebKit, drawing a sheet at half size with `image-rendering: pixelated`, shows its even pixels
// (screenshots of the pet window): the served sheet must hold the same ones.
TEST(SheetScale, HalvingKeepsTheEvenPixelsExactlyFromWebpAndPng) {
  const auto source = numbered(16, 10);
  for (const auto& [name, bytes] : {std::pair{"webp", as_webp(source)}, std::pair{"png", as_png(source)}}) {
    auto png = scaled_sheet_png(bytes, 8);
    ASSERT_TRUE(png.has_value()) << name;
    const auto half = read_png(*png);
    ASSERT_EQ(std::tuple(half.width, half.height), std::tuple(8, 5)) << name;
    for (int y = 0; y < 5; ++y) {
      // Output x has its centre at (x + 0.5) × 2 = 2x + 1, a boundary between two source pixels,
      // and the one before it, 2x, is taken. Since 2x + 2y is even, all the pixels compared here
      // have alpha 3.
      for (int x = 0; x < 8; ++x) ASSERT_EQ(half.at(x, y), source.at(2 * x, 2 * y)) << name << " " << x << "," << y;
    }
  }
}

TEST(SheetScale, AnyRatioTakesThePixelUnderEachCentre) {
  const auto source = numbered(10, 7);
  const auto scaled = read_png(*scaled_sheet_png(as_webp(source), 4));
  ASSERT_EQ(std::tuple(scaled.width, scaled.height), std::tuple(4, 3));  // 7 × 4 / 10 = 2.8
  const int xs[] = {1, 3, 6, 8};  // centres 1.25, 3.75, 6.25, 8.75
  // Rows are spaced by the rounded height, 7 / 3, not by the horizontal ratio 2.5. With 2.5 the
  // last centre would be 6.25 and pick row 6 instead of 5.
  const int ys[] = {1, 3, 5};     // centres 1.17, 3.5, 5.83
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) EXPECT_EQ(scaled.at(x, y), source.at(xs[x], ys[y])) << x << "," << y;
  }
  // A quarter: the centres 2, 6 and 10 lie on boundaries and take the pixel before.
  const auto quarter = read_png(*scaled_sheet_png(as_webp(numbered(12, 8)), 3));
  ASSERT_EQ(std::tuple(quarter.width, quarter.height), std::tuple(3, 2));
  EXPECT_EQ(std::vector({quarter.at(0, 0), quarter.at(1, 0), quarter.at(2, 1)}),
            std::vector({numbered(12, 8).at(1, 1), numbered(12, 8).at(5, 1), numbered(12, 8).at(9, 5)}));
}

// No value covers both a sheet with nothing to shrink and one that cannot be decoded, so a caller
// cannot tell the two apart from this result.
TEST(SheetScale, ServesTheFileAsItIsWhenItCannotOrNeedNotScale) {
  const auto webp = as_webp(numbered(16, 10));
  EXPECT_FALSE(scaled_sheet_png(webp, 16).has_value());  // already that wide
  EXPECT_FALSE(scaled_sheet_png(webp, 32).has_value());
  EXPECT_FALSE(scaled_sheet_png(webp, 0).has_value());
  EXPECT_FALSE(scaled_sheet_png("GIF89a....", 4).has_value());
  EXPECT_FALSE(scaled_sheet_png(webp.substr(0, webp.size() / 2), 8).has_value());  // cut short
  // 60 bytes keep the PNG signature and header chunk, 33 bytes together, but not the complete
  // pixel data.
  EXPECT_FALSE(scaled_sheet_png(as_png(numbered(16, 10)).substr(0, 60), 8).has_value());
  EXPECT_FALSE(scaled_sheet_png("", 8).has_value());
}

// A sheet of 2 × 2 frames of 4 × 3 pixels, each source pixel repeated `times` times each way.
Picture alpha_sheet(int times) {
  const char* rows[] = {
      ".XX.....",  // frame 0 | frame 1: nothing drawn
      ".XX.....",
      "XXXX....",
      "X..XHHHH",  // frame 2 | frame 3: alpha 128, just opaque enough
      "X..XHHHH",
      "X..hHHHH",  // h: alpha 127, not
  };
  Picture p{8 * times, 6 * times, std::vector<std::uint8_t>(static_cast<std::size_t>(48) * times * times * 4)};
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      // Integer division does the repeating: with times 2, columns 2 and 3 both read letter 1.
      const char c = rows[y / times][x / times];
      auto* px = &p.rgba[(static_cast<std::size_t>(y) * p.width + x) * 4];
      // Red is set even where alpha is 0, so only alpha can tell drawn from empty.
      px[0] = 200;
      px[3] = c == 'X' ? 255 : c == 'H' ? 128 : c == 'h' ? 127 : 0;
    }
  }
  return p;
}

TEST(SheetScale, EachFramesOpaqueAndDrawnPixelsAsRectanglesAtTheWidthServed) {
  using nimbet::platform::LogicalRect;
  // Coordinates start at each frame's own corner, and equal runs on consecutive rows merge. Frame
  // 0 has columns 1 and 2 on two rows, giving {1, 0, 2, 2}, then one full row, {0, 2, 4, 1}. Frame
  // 2's right column stops after two rows because its last pixel has alpha 127.
  const std::vector<std::vector<LogicalRect>> frames{
      {{1, 0, 2, 2}, {0, 2, 4, 1}},
      {},
      {{0, 0, 1, 3}, {3, 0, 1, 2}},
      {{0, 0, 4, 3}},
  };
  // Where each draws anything: frame 2's faint corner too.
  auto touched = frames;
  touched[2][1] = {3, 0, 1, 3};
  // Served as it is (no wider than asked), and halved from a sheet twice the size.
  for (const auto& [times, width, scaled] : {std::tuple{1, 8, false}, std::tuple{2, 8, true}}) {
    for (const auto& bytes : {as_webp(alpha_sheet(times)), as_png(alpha_sheet(times))}) {
      const auto sheet = scale_sheet(bytes, width, 2, 2);
      // Shapes are expected even when no PNG is made, so the two results have to be checked
      // separately.
      EXPECT_EQ(sheet.png.has_value(), scaled) << times;
      ASSERT_TRUE(sheet.shapes.has_value()) << times;
      EXPECT_EQ(std::tuple(sheet.shapes->frame_width, sheet.shapes->frame_height), std::tuple(4, 3));
      EXPECT_EQ(sheet.shapes->frames, frames) << times;
      EXPECT_EQ(sheet.shapes->touched, touched) << times;
    }
  }
  EXPECT_FALSE(scale_sheet("GIF89a....", 8, 2, 2).shapes.has_value());
  EXPECT_FALSE(scale_sheet(as_png(alpha_sheet(1)), 8, 0, 0).shapes.has_value());  // no grid: no shapes
}

TEST(SheetScale, WidthFromTheQuery) {
  // The last w decides: 768 then 384 gives 384, and a bad last one gives nothing instead of
  // falling back to the earlier 768. Only plain digits from 1 to 16384 count, with no sign, and
  // the key must be exactly w.
  const struct {
    const char* query;
    std::optional<int> width;
  } cases[] = {
      {"pet=momo&v=1&w=768", 768},
      {"w=1", 1},
      {"w=16384", 16384},
      {"w=768&w=384", 384},
      {"", std::nullopt},
      {"pet=w&x=1", std::nullopt},
      {"w=", std::nullopt},
      {"w=0", std::nullopt},
      {"w=-5", std::nullopt},
      {"w=+5", std::nullopt},
      {"w=16385", std::nullopt},
      {"w=99999999999", std::nullopt},
      {"w=76a", std::nullopt},
      {"w=768&w=x", std::nullopt},
      {"aw=768", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sheet_width_in_query(c.query), c.width) << c.query;
}

}  // namespace
