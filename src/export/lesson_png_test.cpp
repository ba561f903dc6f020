#include "export/lesson_png.h"

#include <png.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::notebook_export {
namespace {

// A transparent picture `width` x `height` with a row stride wider than the picture, as painters
// leave it.
Pixels blank(int width, int height) {
  Pixels pixels;
  pixels.width = width;
  pixels.height = height;
  pixels.stride = width + 3;
  pixels.words.assign(static_cast<std::size_t>(pixels.stride) * height, 0xdeadbe00u & 0x00ffffffu);
  return pixels;
}

void paint(Pixels& pixels, int x, int y, std::uint32_t word) {
  pixels.words[static_cast<std::size_t>(y) * pixels.stride + x] = word;
}

struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Decodes with libpng's simplified reader: what any viewer would see.
Decoded decode(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_NE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()), 0) << image.message;
  image.format = PNG_FORMAT_RGBA;
  Decoded decoded{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  EXPECT_NE(png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr), 0) << image.message;
  return decoded;
}

TEST(LessonPng, ClipKeepsThePartInsideThePicture) {
  const Pixels pixels = blank(100, 50);
  struct Case {
    PixelRect wanted;
    std::optional<PixelRect> expected;
  };
  const Case cases[] = {
      {{10, 5, 20, 10}, PixelRect{10, 5, 20, 10}},
      {{-10, -5, 30, 20}, PixelRect{0, 0, 20, 15}},
      {{90, 40, 50, 50}, PixelRect{90, 40, 10, 10}},
      {{0, 0, 100, 50}, PixelRect{0, 0, 100, 50}},
      {{100, 0, 10, 10}, std::nullopt},
      {{0, 0, 0, 10}, std::nullopt},
      {{-20, 0, 10, 10}, std::nullopt},
      {{2147483000, 0, 2000, 10}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clip(pixels, c.wanted), c.expected) << c.wanted.x << "," << c.wanted.y;
  }
}

TEST(LessonPng, TrimFindsEveryPixelThatShowsAndOnlyInsideTheArea) {
  Pixels pixels = blank(40, 30);
  EXPECT_EQ(opaque_bounds(pixels, {0, 0, 40, 30}), std::nullopt) << "colour under zero alpha is still nothing";
  paint(pixels, 7, 4, 0x01000000u);  // almost transparent still shows
  paint(pixels, 20, 25, 0xff112233u);
  EXPECT_EQ(opaque_bounds(pixels, {0, 0, 40, 30}), (PixelRect{7, 4, 14, 22}));
  // A pixel outside the area asked for never widens it.
  paint(pixels, 39, 0, 0xff000000u);
  EXPECT_EQ(opaque_bounds(pixels, {0, 0, 30, 30}), (PixelRect{7, 4, 14, 22}));
  EXPECT_EQ(opaque_bounds(pixels, {10, 10, 5, 5}), std::nullopt);
  // One pixel alone is a 1x1 picture.
  EXPECT_EQ(opaque_bounds(pixels, {15, 20, 10, 10}), (PixelRect{20, 25, 1, 1}));
}

TEST(LessonPng, EncodesTheAreaAsStraightRgba) {
  Pixels pixels = blank(6, 4);
  paint(pixels, 2, 1, 0xff3e6b5au);  // opaque
  paint(pixels, 3, 1, 0x80400000u);  // half transparent red, premultiplied
  paint(pixels, 2, 2, 0x00000000u);
  const auto bytes = encode_png(pixels, {2, 1, 2, 2});
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  const Decoded decoded = decode(*bytes);
  EXPECT_EQ(decoded.width, 2u);
  EXPECT_EQ(decoded.height, 2u);
  const std::vector<std::uint8_t> expected = {
      0x3e, 0x6b, 0x5a, 0xff, 0x80, 0x00, 0x00, 0x80,  // first row
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // second row: transparent
  };
  EXPECT_EQ(decoded.rgba, expected);
}

TEST(LessonPng, RefusesEmptyAndOversizedPictures) {
  const Pixels pixels = blank(2, 2);
  struct Case {
    PixelRect area;
    const char* message;
  };
  const Case cases[] = {
      {{0, 0, 0, 2}, kPngEmpty},
      {{0, 0, kMaxPngSide + 1, 1}, kPngTooLarge},
      {{0, 0, 1, kMaxPngSide + 1}, kPngTooLarge},
      {{0, 0, kMaxPngSide, kMaxPngSide}, kPngTooLarge},
  };
  for (const Case& c : cases) {
    const auto bytes = encode_png(pixels, c.area);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error().text(), c.message);
  }
}

}  // namespace
}  // namespace velmora::notebook_export
