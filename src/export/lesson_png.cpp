#include "export/lesson_png.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>

namespace velmora::notebook_export {

std::optional<PixelRect> clip(const Pixels& pixels, const PixelRect& wanted) {
  const int left = std::max(wanted.x, 0);
  const int top = std::max(wanted.y, 0);
  const int right = std::min<long long>(static_cast<long long>(wanted.x) + wanted.width, pixels.width);
  const int bottom = std::min<long long>(static_cast<long long>(wanted.y) + wanted.height, pixels.height);
  if (wanted.width <= 0 || wanted.height <= 0 || right <= left || bottom <= top) return std::nullopt;
  return PixelRect{left, top, right - left, bottom - top};
}

std::optional<PixelRect> opaque_bounds(const Pixels& pixels, const PixelRect& area) {
  int left = area.x + area.width;
  int right = area.x - 1;
  int top = area.y + area.height;
  int bottom = area.y - 1;
  for (int y = area.y; y < area.y + area.height; ++y) {
    for (int x = area.x; x < area.x + area.width; ++x) {
      if ((pixels.at(x, y) >> 24) == 0) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < left) return std::nullopt;
  return PixelRect{left, top, right - left + 1, bottom - top + 1};
}

namespace {

struct Encoder {
  std::string out;
  std::string failure;
};

void append(png_structp png, png_bytep data, png_size_t length) {
  static_cast<Encoder*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(data), length);
}

void flush(png_structp) {}

// libpng reports a failure by longjmp back into encode_png, which has only plain values on the
// stack between the setjmp and the calls that may fail.
void fail(png_structp png, png_const_charp message) {
  static_cast<Encoder*>(png_get_error_ptr(png))->failure = message ? message : "";
  png_longjmp(png, 1);
}

void warn(png_structp, png_const_charp) {}

std::uint8_t unpremultiply(std::uint32_t channel, std::uint32_t alpha) {
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (channel * 255 + alpha / 2) / alpha));
}

}  // namespace

Result<std::string> encode_png(const Pixels& pixels, const PixelRect& area) {
  if (area.width <= 0 || area.height <= 0) return Error::message(kPngEmpty);
  if (area.width > kMaxPngSide || area.height > kMaxPngSide ||
      static_cast<std::int64_t>(area.width) * area.height > kMaxPngPixels) {
    return Error::message(kPngTooLarge);
  }
  if (clip(pixels, area) != std::optional<PixelRect>(area)) return Error::message("Codifica PNG non riuscita: area fuori dall'immagine");
  // Every row is converted before libpng runs, so nothing owning memory lives across its longjmp.
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(area.width) * area.height * 4);
  std::vector<png_bytep> rows(static_cast<std::size_t>(area.height));
  for (int y = 0; y < area.height; ++y) {
    std::uint8_t* row = rgba.data() + static_cast<std::size_t>(y) * area.width * 4;
    rows[static_cast<std::size_t>(y)] = row;
    for (int x = 0; x < area.width; ++x) {
      const std::uint32_t word = pixels.at(area.x + x, area.y + y);
      const std::uint32_t alpha = word >> 24;
      std::uint8_t* out = row + static_cast<std::size_t>(x) * 4;
      if (alpha == 0) {
        out[0] = out[1] = out[2] = out[3] = 0;
        continue;
      }
      out[0] = unpremultiply((word >> 16) & 0xff, alpha);
      out[1] = unpremultiply((word >> 8) & 0xff, alpha);
      out[2] = unpremultiply(word & 0xff, alpha);
      out[3] = static_cast<std::uint8_t>(alpha);
    }
  }

  Encoder encoder;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &encoder, fail, warn);
  if (png == nullptr) return Error::message("Codifica PNG non riuscita: memoria esaurita");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return Error::message("Codifica PNG non riuscita: memoria esaurita");
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Error::message("Codifica PNG non riuscita: " + encoder.failure);
  }
  png_set_write_fn(png, &encoder, append, flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(area.width), static_cast<png_uint_32>(area.height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(encoder.out);
}

}  // namespace velmora::notebook_export
