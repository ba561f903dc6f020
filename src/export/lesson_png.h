// A lesson as a picture: the page's export layout, painted by the web view, is cut to the area
// the page asked for, its fully transparent margins are trimmed, and the rest is encoded as PNG
// with libpng. Pure functions over pixels; the window takes the picture, the command table
// writes the file.
//
// Thread rules: plain functions and values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace velmora::notebook_export {

// Beyond this many pixels on a side, or in all, the picture is refused rather than encoded: the
// page offers a smaller scale instead.
inline constexpr int kMaxPngSide = 16384;
inline constexpr std::int64_t kMaxPngPixels = 64LL * 1024 * 1024;

inline constexpr const char* kPngEmpty = "Niente da esportare: la lezione è vuota";
inline constexpr const char* kPngTooLarge = "Immagine troppo grande: scegli una scala più piccola";

// Pixels as the painter leaves them: 32-bit words 0xAARRGGBB, colour premultiplied by alpha,
// `stride` words per row.
struct Pixels {
  int width = 0;
  int height = 0;
  int stride = 0;
  // Pixels per CSS pixel of the page (the screen's scale factor).
  double scale = 1;
  std::vector<std::uint32_t> words;

  std::uint32_t at(int x, int y) const { return words[static_cast<std::size_t>(y) * stride + x]; }
};

struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool operator==(const PixelRect&) const = default;
};

// `wanted` clipped to the picture; nullopt when nothing of it lies inside.
std::optional<PixelRect> clip(const Pixels& pixels, const PixelRect& wanted);

// The smallest rectangle inside `area` (already clipped) holding every pixel that is not fully
// transparent; nullopt when all of them are.
std::optional<PixelRect> opaque_bounds(const Pixels& pixels, const PixelRect& area);

// `area` of `pixels` as a PNG file's bytes: 8-bit RGBA, colour no longer premultiplied.
// Errors: kPngTooLarge past the limits above, "Codifica PNG non riuscita: …" from libpng.
Result<std::string> encode_png(const Pixels& pixels, const PixelRect& area);

}  // namespace velmora::notebook_export
