// A sprite sheet at the width it is drawn at. The pet draws its sheet at a fraction of its
// size all day, and WebKit keeps the decoded image whole: a 1536×1872 sheet drawn at half size
// holds 11 MB where 3 MB would show the same pixels.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_host.h"

namespace nimbet::desktop {

// The largest width a page may ask for; wider asks are refused, not served.
inline constexpr int kMaxSheetWidth = 16384;

// The width asked for by a file address's query ("...&w=768"): digits only, 1 to
// kMaxSheetWidth, the last "w" wins. Nothing when absent or malformed.
std::optional<int> sheet_width_in_query(std::string_view query);

// The picture (WebP or PNG) scaled down to `width` pixels, height in proportion, each pixel
// taken from the source pixel under its centre, the same pixels WebKit picks when it draws the
// whole sheet at that size with `image-rendering: pixelated`; as a PNG. Nothing when the bytes
// are neither format, cannot be decoded, or the picture is not wider than `width`: the caller
// serves the file as it is.
std::optional<std::string> scaled_sheet_png(std::string_view encoded, int width);

// A pet's sheet: 8 columns and 9 rows of equal frames.
inline constexpr int kSheetColumns = 8;
inline constexpr int kSheetRows = 9;

// Where each frame of a sheet is opaque (alpha of at least half), as rectangles relative to the
// frame's top left corner: runs of pixels, a run that repeats on the rows below grown down.
struct SheetShapes {
  int frame_width = 0;
  int frame_height = 0;
  std::vector<std::vector<platform::LogicalRect>> frames;  // row * columns + column
  // The same of every pixel not wholly transparent: where the frame draws anything at all.
  std::vector<std::vector<platform::LogicalRect>> touched;
};

struct ScaledSheet {
  std::optional<std::string> png;      // as scaled_sheet_png
  std::optional<SheetShapes> shapes;  // at the width served; nothing for an undecodable picture
};

// scaled_sheet_png, and the shapes of the frames of a `columns` × `rows` sheet at the width
// served (the picture's own when it is not wider than `width`), from one decode.
ScaledSheet scale_sheet(std::string_view encoded, int width, int columns, int rows);

}  // namespace nimbet::desktop
