// A sprite sheet at the width it is drawn at. The pet draws its sheet at a fraction of its
// size all day, and WebKit keeps the decoded image whole: a 1536×1872 sheet drawn at half size
// holds 11 MB where 3 MB would show the same pixels.
#pragma once
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace nimbet::desktop
