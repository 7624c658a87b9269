// Which frame of its sheet a shaped window's sprite shows, read from what the view painted.
// Without a compositor the pet window is cut to its sprite's outline, frame by frame. Telling
// the program each frame from the page would cost a message several times a second all day;
// reading the painted box back (a few thousand pixels the program holds anyway) costs next to
// nothing, and the outline then changes in the very draw that shows the new frame.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/window_host.h"

namespace nimbet::desktop {

// One bit per logical pixel of a box, row by row.
class BoxMask {
 public:
  BoxMask() = default;
  BoxMask(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  bool test(int x, int y) const;
  void set(int x, int y);
  // Sets the part of the rectangle inside the box.
  void add(const platform::LogicalRect& r);
  // Clears the part of the rectangle inside the box.
  void remove(const platform::LogicalRect& r);
  std::size_t count() const;
  // How many pixels are set here and not in `other` (a box of the same size).
  std::size_t count_outside(const BoxMask& other) const;
  // The set pixels as rectangles: runs of each row, a run that repeats on the rows below grown
  // down.
  std::vector<platform::LogicalRect> rects() const;
  bool operator==(const BoxMask&) const = default;

 private:
  // Calls op(word, bits) for the bits of each word of the box that the rectangle covers.
  template <typename Op>
  void each_word(const platform::LogicalRect& r, Op&& op);

  int width_ = 0, height_ = 0, words_ = 0;  // words_: 64-bit words per row
  std::vector<std::uint64_t> bits_;
};

// The logical pixels of a painted box where anything but the page's black backdrop shows: a
// logical pixel is in when any of its `scale` × `scale` pixels has a channel of at least
// kPaintedLevel. Dimmer ones count as backdrop: the faint end of a neighbour's glow or shadow
// reaching into the box is no part of the sprite. `pixels` are 32-bit words (the colour in
// the low 24 bits), `stride` bytes apart row to row.
inline constexpr std::uint8_t kPaintedLevel = 24;
BoxMask painted_mask(const std::uint8_t* pixels, int stride, int width, int height, int scale);

// The pixels of a frame given as rectangles of a frame_width × frame_height frame, scaled to
// a box of box_width × box_height logical pixels: a logical pixel is in when any part of a
// rectangle falls in it.
platform::LogicalRect scaled_rect(const platform::LogicalRect& r, int frame_width, int frame_height, int box_width,
                                  int box_height);
BoxMask frame_mask(std::span<const platform::LogicalRect> rects, int frame_width, int frame_height, int box_width,
                   int box_height);

// A frame at the box: where it is opaque (its outline) and where it draws anything at all.
struct FrameMasks {
  BoxMask opaque, touched;
};

// The frame `painted` shows: of the frames that leave the fewest painted pixels unexplained
// (painted where the frame draws nothing), the one with the fewest opaque pixels painted black
// (a sprite's own black pixels), `likely` first among equals. Where nothing is painted, a frame
// that draws nothing. Nothing when no frame does, or when even the best frame leaves more than
// a sixty-fourth of the painted pixels unexplained (no frame of the sheet is shown: the sheet
// not painted yet, a placeholder, another picture).
std::optional<std::size_t> shown_frame(const BoxMask& painted, std::span<const FrameMasks> frames,
                                       std::optional<std::size_t> likely = std::nullopt);

}  // namespace nimbet::desktop
