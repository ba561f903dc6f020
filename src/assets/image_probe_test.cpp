// assets::inspect against real PNG and JPEG bytes made by the encoders, and against the damaged,
// oversized and hostile variants that must be refused before they cost memory or time.
#include <gtest/gtest.h>

#include "assets/assets.h"
#include "assets/test_images.h"
#include "core/sha256.h"

namespace velmora::assets {
namespace {

using namespace test_images;

// inspect answers in Italian and the cases below compare these texts whole, so rewording a message
// there means changing it here as well.
constexpr char kSize[] = "Immagine troppo grande o vuota: massimo 12 MiB";
constexpr char kResolution[] = "Risoluzione eccessiva: massimo 16 megapixel, lato massimo 8192 px";
constexpr char kPngEnd[] = "PNG incompleto o dati extra non supportati";

// rfind with a start position of 0 can match only at index 0, so a mismatch is settled without
// scanning the rest of the text. An empty prefix matches every text.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(InspectTest, AcceptsPngAndJpegAndDescribesThem) {
  const struct {
    const char* name;
    std::string bytes;
    const char* mime;
    std::uint32_t width, height;
  } cases[] = {
      {"grey PNG", Png().size(1, 1).bytes(), kPng, 1, 1},
      {"16-bit RGBA interlaced PNG",
       Png().size(33, 17).color(PNG_COLOR_TYPE_RGBA, 16).interlace().bytes(),
       kPng, 33, 17},
      {"1-bit PNG", Png().size(9, 3).depth(1).bytes(), kPng, 9, 3},
      {"RGB JPEG", Jpeg().size(40, 30).bytes(), kJpeg, 40, 30},
      {"grey progressive JPEG", Jpeg().size(17, 50).grey().progressive().bytes(), kJpeg,
       17, 50},
      {"CMYK-like four-component JPEG", Jpeg().size(16, 16).channels(4).bytes(), kJpeg, 16, 16},
  };
  // One failed ASSERT ends the whole test, while a failed EXPECT lets the remaining checks run.
  // The streamed text is evaluated only on failure, so error() is not called on an accepted image.
  for (const auto& c : cases) {
    auto meta = inspect(c.bytes);
    ASSERT_TRUE(meta.ok()) << c.name << ": " << meta.error().text();
    EXPECT_EQ(meta->id, sha256_hex(c.bytes)) << c.name;
    EXPECT_EQ(meta->mime, c.mime) << c.name;
    EXPECT_EQ(meta->width, c.width) << c.name;
    EXPECT_EQ(meta->height, c.height) << c.name;
    EXPECT_EQ(meta->byte_length, c.bytes.size()) << c.name;
  }
}

TEST(InspectTest, ByteLengthLimitComesBeforeEverythingElse) {
  // A valid PNG padded by a private ancillary chunk to exactly 12 MiB.
  const std::string small = Png().size(2, 2).bytes();
  // The 12 bytes are what a chunk adds around its data: 4 for the length, 4 for the type and 4 for
  // the CRC. The file therefore comes to small.size() + 12 + padding = kMaxBytes.
  const std::size_t padding = kMaxBytes - small.size() - 12;
  const std::string at_limit = insert_before(small, "IEND", chunk("prVt", std::string(padding, 'p')));
  // Guards the arithmetic above: a fixture one byte off would test the wrong side of the limit.
  ASSERT_EQ(at_limit.size(), kMaxBytes);

  auto accepted = inspect(at_limit);
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  EXPECT_EQ(accepted->byte_length, kMaxBytes);

  // The first input is both one byte too long and a PNG with trailing data, so the message shows
  // which check ran first. The empty string shares the same text.
  for (const std::string& bytes : {at_limit + "x", std::string()}) {
    auto refused = inspect(bytes);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), kSize);  // not the trailing-data message: size is checked first
  }
}

TEST(InspectTest, RecognisesFormatsByContent) {
  using namespace std::string_literals;
  // A signature that is recognised but not accepted gets the first text; bytes that match nothing,
  // including a PNG or JPEG start that is too short, get the second.
  const std::string other = "Formato non supportato: usa PNG o JPEG";
  const std::string unknown = "Immagine corrotta o formato non supportato: usa PNG o JPEG";
  const struct {
    const char* name;
    // The s suffix keeps the NUL bytes inside the literals, which a plain C string would end at.
    // The AVIF literal is split in two because the f of ftyp is a hex digit and would be read as
    // part of \x1c.
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"GIF", "GIF89a\x01\0\x01\0\0\0\0;"s, other},
      {"WebP", "RIFF\x1a\0\0\0WEBPVP8L"s, other},
      {"BMP", "BM\x46\0\0\0\0\0\0\0"s, other},
      {"TIFF", "II*\0\x08\0\0\0"s, other},
      {"AVIF", "\0\0\0\x1c" "ftypavif\0\0\0\0"s, other},
      {"text", "hello, world"s, unknown},
      {"PNG signature cut short", "\x89PNG\r\n"s, unknown},
      {"JPEG start cut short", "\xff\xd8"s, unknown},
  };
  for (const auto& c : cases) {
    auto meta = inspect(c.bytes);
    ASSERT_FALSE(meta.ok()) << c.name;
    EXPECT_EQ(meta.error().text(), c.expected) << c.name;
  }
}

TEST(InspectTest, PngChunkWalkRefusesAnimationTruncationAndTrailingData) {
  const std::string png = Png().size(4, 4).bytes();
  // Both offsets point at a chunk's length field. Cutting at iend leaves a file that ends exactly
  // on a chunk boundary, while cutting at idat + 14 keeps the 8 header bytes and only 6 bytes of
  // image data.
  const std::size_t iend = find_chunk(png, "IEND");
  const std::size_t idat = find_chunk(png, "IDAT");
  // Declares a single frame and a play count of 0, so the refusal has to come from the presence of
  // the chunk and not from a frame count above one.
  const std::string actl = chunk("acTL", big_endian_32(1) + big_endian_32(0));
  const struct {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"one byte after IEND", png + "x", kPngEnd},
      {"a second image after IEND", png + png.substr(8), kPngEnd},
      {"no IEND", png.substr(0, iend), kPngEnd},
      {"IEND cut short", png.substr(0, png.size() - 1), kPngEnd},
      {"image data cut short", png.substr(0, idat + 14), "PNG incompleto"},
      {"length past the end", insert_before(png, "IEND", big_endian_32(0x7fffffff) + "teXt" + std::string(8, 'a')),
       "PNG incompleto"},
      {"animated, first frame a valid still", insert_before(png, "IDAT", actl), "PNG animati non supportati"},
      {"animation control after the data", insert_before(png, "IEND", actl), "PNG animati non supportati"},
  };
  for (const auto& c : cases) {
    auto meta = inspect(c.bytes);
    ASSERT_FALSE(meta.ok()) << c.name;
    EXPECT_EQ(meta.error().text(), c.expected) << c.name;
  }
}

// The pixel limit is met exactly by 4000 x 4000 = 16,000,000 and passed by 4001 x 4000 =
// 16,004,000. The cases with a long side hold few pixels, 8193 for 8193 x 1, so only the side
// limit can refuse them, and that refusal carries a different text.
TEST(InspectTest, SideAndPixelLimits) {
  const struct {
    const char* name;
    std::string bytes;
    std::string expected;  // "" accepted; otherwise the exact text, or a prefix ending in ": "
  } cases[] = {
      {"PNG 4000 x 4000", Png().size(4000, 4000).depth(1).bytes(), ""},
      {"PNG 8192 x 1", Png().size(8192, 1).bytes(), ""},
      {"PNG 4001 x 4000", Png().size(4001, 4000).depth(1).bytes(), kResolution},
      {"PNG 8193 x 1", Png().size(8193, 1).bytes(), "Immagine non valida: "},
      {"PNG 1 x 9000", Png().size(1, 9000).bytes(), "Immagine non valida: "},
      {"JPEG 4000 x 4000", Jpeg().size(4000, 4000).grey().bytes(), ""},
      {"JPEG 4001 x 4000", Jpeg().size(4001, 4000).grey().bytes(), kResolution},
      {"JPEG claiming 9000 x 8", claim_size(Jpeg().size(8, 8).bytes(), 9000, 8), "Immagine non valida: "},
  };
  for (const auto& c : cases) {
    auto meta = inspect(c.bytes);
    if (c.expected.empty()) {
      EXPECT_TRUE(meta.ok()) << c.name << ": " << meta.error().text();
    } else if (c.expected.ends_with(": ")) {
      ASSERT_FALSE(meta.ok()) << c.name;
      EXPECT_TRUE(starts_with(meta.error().text(), c.expected)) << c.name << ": " << meta.error().text();
      // The prefix alone is not enough: some reason must follow it, whatever its wording.
      EXPECT_GT(meta.error().text().size(), c.expected.size()) << c.name << ": the decoder's reason is missing";
    } else {
      ASSERT_FALSE(meta.ok()) << c.name;
      EXPECT_EQ(meta.error().text(), c.expected) << c.name;
    }
  }
}

TEST(InspectTest, RefusesAJpegWhoseDecodingNeedsMoreThanTheMemoryLimit) {
  // Ten components, progressive, claiming 3000 x 3000: the whole-image coefficient buffer alone
  // would take 10 x 375 x 375 x 128 bytes (180 MB) although the file is tiny.
  const std::string bomb =
      claim_size(Jpeg().size(16, 16).channels(10).progressive().bytes(), 3000, 3000);
  ASSERT_LT(bomb.size(), 4096u);
  // 3000 / 8 gives 375 blocks a side, and each block holds 64 coefficients of 2 bytes. The total
  // of 180,000,000 bytes exceeds the 134,217,728 of 128 MiB, whereas the four components used
  // below need 72,000,000.
  auto refused = inspect(bomb);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Immagine non valida: memoria di decodifica oltre 128 MiB");

  // Four components of the same size need 72 MB: within the limit, so the decoder goes on and
  // finds that the data does not cover the claimed size.
  const std::string within =
      claim_size(Jpeg().size(16, 16).channels(4).progressive().bytes(), 3000, 3000);
  auto corrupt = inspect(within);
  ASSERT_FALSE(corrupt.ok());
  EXPECT_TRUE(starts_with(corrupt.error().text(), "Immagine corrotta: ")) << corrupt.error().text();
}

// Each pass writes one DC scan for the four components together and 63 AC scans for each of them:
// 1 + 4 x 63 = 253. Two passes give 506 and four give 1,012, so the accepted maximum has to lie
// between these two.
TEST(InspectTest, RefusesAJpegWithAnAbsurdNumberOfScans) {
  // Four components, two passes: 506 scans, far more than any encoder writes, still accepted.
  auto accepted = inspect(Jpeg().size(16, 16).channels(4).one_coefficient_per_scan(2).bytes());
  EXPECT_TRUE(accepted.ok()) << accepted.error().text();
  // Four passes: 1,012 scans, which only serve to make decoding slow.
  auto refused = inspect(Jpeg().size(16, 16).channels(4).one_coefficient_per_scan(4).bytes());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Immagine corrotta: troppe scansioni JPEG");
}

TEST(InspectTest, RefusesDamagedImageData) {
  std::string png = Png().size(64, 64).color(PNG_COLOR_TYPE_RGB, 8).bytes();
  // The offset counts from the chunk's length field, so 20 lands on the thirteenth data byte. XOR
  // with a value other than zero is certain to change it.
  png[find_chunk(png, "IDAT") + 20] ^= 0x5a;  // the chunk's CRC no longer matches

  const std::string jpeg = Jpeg().size(256, 256).bytes();
  // Claims the size the image already has, so the component count zeroed below is the only damage.
  std::string jpeg_header_damaged = claim_size(jpeg, 256, 256);
  // From the marker, 2 bytes of marker, 2 of length, 1 of precision, 2 of height and 2 of width
  // come first, which puts the component count at offset 9.
  jpeg_header_damaged[jpeg_header_damaged.find("\xff\xc0") + 9] = 0;  // a frame of no components

  const struct {
    const char* name;
    std::string bytes;
    // The prefix tells the stage that failed: "non valida" when the headers cannot be used,
    // "corrotta" when they were read but the image data is damaged or incomplete.
    std::string prefix;
  } cases[] = {
      {"PNG with a damaged data chunk", png, "Immagine corrotta: "},
      {"JPEG cut in its scan data", jpeg.substr(0, jpeg.size() * 3 / 4), "Immagine corrotta: "},
      {"JPEG without end marker", jpeg.substr(0, jpeg.size() - 2), "Immagine corrotta: "},
      {"JPEG with a damaged header", jpeg_header_damaged, "Immagine non valida: "},
      {"JPEG of headers only", jpeg.substr(0, 40), "Immagine non valida: "},
  };
  for (const auto& c : cases) {
    auto meta = inspect(c.bytes);
    ASSERT_FALSE(meta.ok()) << c.name;
    EXPECT_TRUE(starts_with(meta.error().text(), c.prefix)) << c.name << ": " << meta.error().text();
  }
}

// Values 5 to 8 include a quarter turn and exchange the sides; 1 to 4 only mirror or turn by half
// and leave them. The stored sides differ, 300 x 200, so an exchange shows, and both byte orders
// of the tag are covered.
TEST(InspectTest, JpegOrientationTagSwapsSidesForQuarterTurns) {
  const struct {
    std::uint16_t orientation;
    bool big_endian;
    bool swapped;
  } cases[] = {
      {1, true, false}, {2, true, false}, {3, true, false}, {4, true, false}, {5, true, true},
      {6, true, true},  {7, true, true},  {8, true, true},  {6, false, true}, {8, false, true},
      {3, false, false}, {0, true, false}, {9, true, false},  // out of range: as stored
  };
  for (const auto& c : cases) {
    const std::string jpeg = Jpeg().size(300, 200).grey().with_app1(exif_app1(c.orientation, c.big_endian)).bytes();
    auto meta = inspect(jpeg);
    ASSERT_TRUE(meta.ok()) << c.orientation << ": " << meta.error().text();
    EXPECT_EQ(meta->width, c.swapped ? 200u : 300u) << c.orientation << (c.big_endian ? " MM" : " II");
    EXPECT_EQ(meta->height, c.swapped ? 300u : 200u) << c.orientation << (c.big_endian ? " MM" : " II");
  }
}

TEST(InspectTest, QuarterTurnedPhotoSizeReportsSidesSwapped) {
  // The default byte order of exif_app1 is big-endian. Unlike the table above, this image is in
  // colour and of a photo's size, 6 megapixels.
  const std::string photo = Jpeg().size(3000, 2000).with_app1(exif_app1(6)).bytes();
  auto meta = inspect(photo);
  ASSERT_TRUE(meta.ok()) << meta.error().text();
  EXPECT_EQ(meta->width, 2000u);
  EXPECT_EQ(meta->height, 3000u);
}

TEST(InspectTest, PngExifChunkOrientation) {
  for (const auto& [orientation, swapped] : {std::pair{6, true}, {8, true}, {1, false}, {4, false}}) {
    const std::string png =
        Png().size(30, 20).with_exif(tiff_orientation(static_cast<std::uint16_t>(orientation), false)).bytes();
    // Proves that the encoder wrote the chunk; without it the cases that expect no swap would pass
    // on an image carrying no orientation.
    ASSERT_NE(find_chunk(png, "eXIf"), std::string::npos);
    auto meta = inspect(png);
    ASSERT_TRUE(meta.ok()) << meta.error().text();
    EXPECT_EQ(meta->width, swapped ? 20u : 30u) << orientation;
    EXPECT_EQ(meta->height, swapped ? 30u : 20u) << orientation;
  }
}

// Orientation is optional information: when the tag cannot be read the image is accepted with its
// sides as stored.
TEST(InspectTest, JpegWithMalformedExifIsStillAccepted) {
  const std::string garbage = std::string("Exif\0\0", 6) + "MM\0*\0\0\xff\xff garbage";
  const std::string jpeg = Jpeg().size(20, 10).with_app1(garbage).bytes();
  auto meta = inspect(jpeg);
  ASSERT_TRUE(meta.ok()) << meta.error().text();
  EXPECT_EQ(meta->width, 20u);
  EXPECT_EQ(meta->height, 10u);
}

}  // namespace
}  // namespace velmora::assets
