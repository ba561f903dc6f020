/*
 * Builds a PNG in memory from seeded random pixels. The rows are filled first, then libpng pushes
 * encoded chunks through a callback into a caller-owned buffer. A libpng error stores its message
 * in that same object and jumps back to the encoder, which returns false.
 */
#include "bench_images.h"

#include <png.h>

#include <csetjmp>
#include <random>
#include <vector>

namespace velmora::bench {
namespace {

struct Sink {
  std::string bytes;
  std::string failure;
};

void append(png_structp png, png_bytep data, png_size_t length) {
  static_cast<Sink*>(png_get_io_ptr(png))->bytes.append(reinterpret_cast<const char*>(data), length);
}

void on_error(png_structp png, png_const_charp message) {
  static_cast<Sink*>(png_get_error_ptr(png))->failure = message;
  // libpng requires its error handler not to return, so the message is saved before the jump.
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Everything libpng may jump out of lives in this frame; the objects it touches were made by the
// caller, so the jump skips no destructor.
bool encode(Sink& sink, const std::vector<std::vector<unsigned char>>& rows, std::uint32_t width) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
  if (png == nullptr) {
    sink.failure = "png_create_write_struct";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    sink.failure = "png_create_info_struct";
    return false;
  }
  // Neither pointer changes after this point, so both are still valid to destroy when an error
  // lands here.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, append, nullptr);
  png_set_IHDR(png, info, width, static_cast<png_uint_32>(rows.size()), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (const auto& row : rows) png_write_row(png, const_cast<png_bytep>(row.data()));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::string> noisy_png(std::uint32_t width, std::uint32_t height, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  // Widening before the multiplication keeps large widths from wrapping at 32 bits.
  std::vector<std::vector<unsigned char>> rows(height, std::vector<unsigned char>(std::size_t{width} * 3));
  for (auto& row : rows) {
    for (std::size_t x = 0; x < row.size(); x += 8) {
      const std::uint64_t word = random();
      // Bytes are taken lowest first by shifting, so a seed gives the same pixels on any byte
      // order. Width 3 makes 9 bytes: one whole word, then one byte of a second.
      for (std::size_t b = 0; b < 8 && x + b < row.size(); ++b) row[x + b] = static_cast<unsigned char>(word >> (8 * b));
    }
  }
  Sink sink;
  if (!encode(sink, rows, width)) return Error::message("Codifica PNG fallita: " + sink.failure);
  return std::move(sink.bytes);
}

}  // namespace velmora::bench
