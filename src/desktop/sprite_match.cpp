/*
 * Recognises which frame of a sheet is on screen by comparing bit masks. painted_mask turns the
 * view's pixels into a BoxMask, frame_mask does the same for a frame's rectangles scaled to the
 * box, and shown_frame scores the frames against the painted mask. The masks must share one size,
 * in logical pixels, to be comparable. BoxMask works on 64-bit words, so counting and comparing
 * handle up to 64 pixels at a time.
 */
#include "desktop/sprite_match.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

namespace nimbet::desktop {

// Rows are padded to whole words: a width of 65 takes 2. The padding bits must stay 0, because
// count and the comparisons read whole words; set and each_word keep to this by clipping to the
// width.
BoxMask::BoxMask(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      words_((width_ + 63) / 64),
      bits_(static_cast<std::size_t>(words_) * static_cast<std::size_t>(height_), 0) {}

bool BoxMask::test(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return false;
  return (bits_[static_cast<std::size_t>(y) * words_ + x / 64] >> (x % 64)) & 1u;
}

void BoxMask::set(int x, int y) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  bits_[static_cast<std::size_t>(y) * words_ + x / 64] |= std::uint64_t{1} << (x % 64);
}

namespace {

// Calls fn(word index in the row, bits of the word) for the columns [left, right) of a row.
template <typename Fn>
void for_columns(int left, int right, Fn&& fn) {
  // Columns 60 to 130 (exclusive) give bits 60 to 63 of word 0, all of word 1 and bits 0 and 1 of
  // word 2. A full word is a case of its own, since shifting a 64-bit value by 64 is undefined.
  for (int x = left; x < right;) {
    const int word = x / 64, first = x % 64;
    const int last = std::min(right - word * 64, 64);  // exclusive
    const std::uint64_t high = last == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << last) - 1;
    const std::uint64_t low = (std::uint64_t{1} << first) - 1;
    fn(word, high & ~low);
    x = word * 64 + last;
  }
}

}  // namespace

template <typename Op>
void BoxMask::each_word(const platform::LogicalRect& r, Op&& op) {
  const int left = std::max(r.x, 0), right = std::min(r.x + r.width, width_);
  const int top = std::max(r.y, 0), bottom = std::min(r.y + r.height, height_);
  // A rectangle wholly outside the box, or one without area, touches nothing.
  if (left >= right || top >= bottom) return;
  for (int y = top; y < bottom; ++y) {
    std::uint64_t* row = bits_.data() + static_cast<std::size_t>(y) * words_;
    for_columns(left, right, [&](int word, std::uint64_t bits) { op(row[word], bits); });
  }
}

void BoxMask::add(const platform::LogicalRect& r) {
  each_word(r, [](std::uint64_t& word, std::uint64_t bits) { word |= bits; });
}

void BoxMask::remove(const platform::LogicalRect& r) {
  each_word(r, [](std::uint64_t& word, std::uint64_t bits) { word &= ~bits; });
}

std::size_t BoxMask::count() const {
  std::size_t n = 0;
  for (auto w : bits_) n += static_cast<std::size_t>(std::popcount(w));
  return n;
}

std::size_t BoxMask::count_outside(const BoxMask& other) const {
  // Masks with different word totals have no common layout, so every set pixel counts as outside.
  if (other.bits_.size() != bits_.size()) return count();
  std::size_t n = 0;
  for (std::size_t i = 0; i < bits_.size(); ++i) n += static_cast<std::size_t>(std::popcount(bits_[i] & ~other.bits_[i]));
  return n;
}

std::vector<platform::LogicalRect> BoxMask::rects() const {
  std::vector<platform::LogicalRect> out;
  using Run = std::pair<int, int>;  // [first, end) of a row
  // Runs of the row above and of the current one, each with the index of its rectangle in `out`.
  // Indexes stay valid when `out` reallocates, where pointers would not.
  std::vector<std::pair<Run, std::size_t>> open, next;
  for (int y = 0; y < height_; ++y) {
    next.clear();
    for (int x = 0; x < width_;) {
      if (!test(x, y)) {
        ++x;
        continue;
      }
      const int first = x;
      while (x < width_ && test(x, y)) ++x;
      const Run run{first, x};
      // Only a run with the same two ends grows. Columns 2 to 4 on rows 0 and 1, then 2 to 5 on
      // row 2, give {2, 0, 3, 2} and {2, 2, 4, 1}.
      auto same = std::find_if(open.begin(), open.end(), [&](const auto& o) { return o.first == run; });
      if (same != open.end()) {
        out[same->second].height += 1;
        next.emplace_back(run, same->second);
      } else {
        out.push_back({first, y, x - first, 1});
        next.emplace_back(run, out.size() - 1);
      }
    }
    // A run missing from this row drops out here, so the same columns after a gap start a new
    // rectangle.
    std::swap(open, next);
  }
  return out;
}

BoxMask painted_mask(const std::uint8_t* pixels, int stride, int width, int height, int scale) {
  scale = std::max(scale, 1);
  BoxMask mask(width / scale, height / scale);
  // Stops at whole logical pixels: with a width of 101 at scale 2 the mask is 50 wide and the last
  // column is not read.
  for (int y = 0; y < mask.height() * scale; ++y) {
    const std::uint8_t* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < mask.width() * scale; ++x) {
      std::uint32_t px;
      std::memcpy(&px, row + static_cast<std::ptrdiff_t>(x) * 4, sizeof px);
      // The top byte is ignored, so alpha or padding there does not count as paint.
      if ((px & 0xff) >= kPaintedLevel || ((px >> 8) & 0xff) >= kPaintedLevel || ((px >> 16) & 0xff) >= kPaintedLevel) {
        mask.set(x / scale, y / scale);
      }
    }
  }
  return mask;
}

platform::LogicalRect scaled_rect(const platform::LogicalRect& r, int frame_width, int frame_height, int box_width,
                                  int box_height) {
  if (frame_width <= 0 || frame_height <= 0) return {};
  const double fx = double(box_width) / frame_width, fy = double(box_height) / frame_height;
  // Near edges round down and far edges up. At half size, x 3 with width 3 spans 1.5 to 3 and
  // becomes x 1 with width 2. Neighbours may overlap after this, which does no harm once they are
  // merged in a mask.
  const int left = static_cast<int>(std::floor(r.x * fx)), top = static_cast<int>(std::floor(r.y * fy));
  const int right = static_cast<int>(std::ceil((r.x + r.width) * fx));
  const int bottom = static_cast<int>(std::ceil((r.y + r.height) * fy));
  return {left, top, right - left, bottom - top};
}

BoxMask frame_mask(std::span<const platform::LogicalRect> rects, int frame_width, int frame_height, int box_width,
                   int box_height) {
  BoxMask mask(box_width, box_height);
  for (const auto& r : rects) mask.add(scaled_rect(r, frame_width, frame_height, box_width, box_height));
  return mask;
}

std::optional<std::size_t> shown_frame(const BoxMask& painted, std::span<const FrameMasks> frames,
                                       std::optional<std::size_t> likely) {
  const std::size_t drawn = painted.count();
  // Handled apart because with no painted pixels the scoring below would find nothing unexplained
  // for any frame and could name one that does draw.
  if (drawn == 0) {
    // Only a frame that draws nothing explains an empty box.
    const auto empty = [&](std::size_t i) {
      return frames[i].opaque.width() == painted.width() && frames[i].opaque.height() == painted.height() &&
             frames[i].touched.count() == 0;
    };
    if (likely && *likely < frames.size() && empty(*likely)) return likely;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (empty(i)) return i;
    }
    return std::nullopt;
  }
  std::optional<std::size_t> best;
  std::pair<std::size_t, std::size_t> best_score{};
  const auto consider = [&](std::size_t i) {
    const auto& f = frames[i];
    if (f.opaque.width() != painted.width() || f.opaque.height() != painted.height()) return;
    // Compared in order, unexplained paint first. That part uses `touched`, so faint edges are
    // explained; the second uses `opaque`, so faint pixels that come out too dim are not held
    // against a frame.
    const std::pair score{painted.count_outside(f.touched), f.opaque.count_outside(painted)};
    if (!best || score < best_score) {
      best = i;
      best_score = score;
    }
  };
  // Going first lets `likely` win ties, as a later frame must score strictly lower. Its second
  // turn in the loop changes nothing.
  if (likely && *likely < frames.size()) consider(*likely);
  for (std::size_t i = 0; i < frames.size(); ++i) consider(i);
  // Integer division: 640 painted pixels allow 10 unexplained ones, and fewer than 64 allow none.
  if (!best || best_score.first > drawn / 64) return std::nullopt;
  return best;
}

}  // namespace nimbet::desktop
