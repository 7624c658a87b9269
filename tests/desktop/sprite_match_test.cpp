#include "desktop/sprite_match.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace nimbet::desktop {
// Failures show the mask as its rows.
void PrintTo(const BoxMask& m, std::ostream* os) {
  for (int y = 0; y < m.height(); ++y) {
    *os << (y ? " " : "") << '"';
    for (int x = 0; x < m.width(); ++x) *os << (m.test(x, y) ? 'X' : '.');
    *os << '"';
  }
}
}  // namespace nimbet::desktop

namespace {

using nimbet::desktop::BoxMask;
using nimbet::desktop::FrameMasks;
using nimbet::platform::LogicalRect;

// A mask drawn as text: one string per row, 'X' set.
BoxMask mask(const std::vector<std::string>& rows) {
  BoxMask m(static_cast<int>(rows.empty() ? 0 : rows[0].size()), static_cast<int>(rows.size()));
  for (int y = 0; y < m.height(); ++y) {
    for (int x = 0; x < m.width(); ++x) {
      if (rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] == 'X') m.set(x, y);
    }
  }
  return m;
}

TEST(SpriteMatch, MasksTakeRectanglesInsideTheBoxAndGiveThemBackAsRuns) {
  // Wider than one 64-bit word, so runs cross a word's edge.
  BoxMask m(70, 4);
  m.add({60, 1, 8, 2});
  m.add({-5, 3, 7, 9});  // clipped to the box
  m.add({68, 0, 10, 1});
  EXPECT_EQ(m.count(), 16u + 2u + 2u);
  EXPECT_EQ(m.rects(), (std::vector<LogicalRect>{{68, 0, 2, 1}, {60, 1, 8, 2}, {0, 3, 2, 1}}));
  m.remove({62, 0, 100, 2});
  EXPECT_EQ(m.rects(), (std::vector<LogicalRect>{{60, 1, 2, 1}, {60, 2, 8, 1}, {0, 3, 2, 1}}));
  EXPECT_TRUE(m.test(67, 2));
  EXPECT_FALSE(m.test(70, 2));
  EXPECT_EQ(mask({"XX.", "..."}).count_outside(mask({"X..", "..X"})), 1u);
}

TEST(SpriteMatch, PaintedPixelsAreThoseClearlyBrighterThanTheBlackBackdropWhateverTheirAlpha) {
  // 4 x 2 pixels, 32-bit words with the colour in the low 24 bits, rows 20 bytes apart. The
  // dim ones are like the faint end of the bubble's glow above the pet.
  const std::uint32_t words[2][5] = {{0xff000000, 0xff180000, 0x00000000, 0x00000018, 0},
                                     {0xff0e0901, 0xff171717, 0xff000000, 0xff00ff00, 0}};
  std::uint8_t bytes[sizeof words];
  std::memcpy(bytes, words, sizeof words);
  EXPECT_EQ(nimbet::desktop::painted_mask(bytes, 20, 4, 2, 1), mask({".X.X", "...X"}));
  // At scale 2 a logical pixel is painted when any of its four is.
  EXPECT_EQ(nimbet::desktop::painted_mask(bytes, 20, 4, 2, 2), mask({"XX"}));
}

TEST(SpriteMatch, AFramesRectanglesScaledToTheBoxCoverEveryPixelTheyTouch) {
  const std::vector<LogicalRect> rects{{1, 1, 1, 1}, {4, 0, 4, 2}};
  // 8 x 4 frame pixels drawn in a 4 x 2 box: the single pixel still counts.
  EXPECT_EQ(nimbet::desktop::frame_mask(rects, 8, 4, 4, 2), mask({"X.XX", "...."}));
  EXPECT_EQ(nimbet::desktop::frame_mask(rects, 8, 4, 8, 4), mask({"....XXXX", ".X..XXXX", "........", "........"}));
}

TEST(SpriteMatch, TheFrameShownIsTheOneThatExplainsThePaint) {
  // Frames 0 and 2 share their outline, frame 1 is frame 0 grown to the top corners, frame 3
  // draws nothing.
  const std::vector<std::string> outline{".XX.", "XXXX", "XXXX", "...."};
  const std::vector<std::string> grown{"XXXX", "XXXX", "XXXX", "...."};
  const std::vector<FrameMasks> frames{{mask(outline), mask(outline)},
                                       {mask(grown), mask(grown)},
                                       {mask(outline), mask(outline)},
                                       {BoxMask(4, 4), BoxMask(4, 4)}};
  const struct {
    const char* what;
    std::vector<std::string> painted;
    std::optional<std::size_t> likely;
    std::optional<std::size_t> shown;
  } cases[] = {
      {"frame 1 as painted", grown, std::nullopt, 1},
      {"frame 0, the first of two alike", outline, std::nullopt, 0},
      {"frame 2 when it is the likely one", outline, 2, 2},
      // The sprite's own black pixels paint like the backdrop: frame 0 explains the rest best,
      // although frame 1 draws every pixel painted and is the likely one.
      {"frame 0 with black pixels", {".X..", "XXXX", "XX.X", "...."}, 1, 0},
      {"nothing painted: the frame that draws nothing", {"....", "....", "....", "...."}, std::nullopt, 3},
      {"a picture no frame draws", {"....", "....", "....", "XXXX"}, std::nullopt, std::nullopt},
      {"a frame's faint edge, unknown", {".XX.", "XXXX", "XXXX", "X..X"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nimbet::desktop::shown_frame(mask(c.painted), frames, c.likely), c.shown) << c.what;
  }
  // Where no frame draws nothing, an empty box is none of them (the sheet is not painted yet).
  EXPECT_EQ(nimbet::desktop::shown_frame(BoxMask(4, 4), std::span(frames).first(3)), std::nullopt);
  // The faint edge is frame 0's once its pixels that are drawn but not opaque are known.
  auto faint = frames;
  faint[0].touched = mask({".XX.", "XXXX", "XXXX", "X..X"});
  EXPECT_EQ(nimbet::desktop::shown_frame(mask({".XX.", "XXXX", "XXXX", "X..X"}), faint), 0u);
  // A box of another size is not compared.
  EXPECT_EQ(nimbet::desktop::shown_frame(mask({"XX", "XX"}), frames), std::nullopt);
}

}  // namespace
