/*
 * Checks the clipboard rules without a real clipboard. FakeSource answers read() from plain fields
 * and RecordingSink notes what write() hands over, so a test sets the fields, makes the call and
 * compares image bytes or exact error text. Tests that need files use ClipboardFileTest, which
 * gives them a temporary directory. The URI and TIFF parsers are called directly, the latter on
 * small files built in memory.
 */
#include "clipboard/clipboard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace velmora::clipboard {
namespace {

// An unset field means the clipboard offers nothing of that kind. probe() and to_png() ignore the
// bytes they receive, so size and png can describe results that the TIFF content does not have to
// match.
class FakeSource : public Source {
 public:
  std::map<std::string, std::string> targets;  // mime -> bytes
  std::optional<std::string> uris;
  std::optional<std::string> canvas;
  std::optional<Size> size;
  std::optional<std::string> png;

  std::optional<std::string> data(std::string_view mime) override {
    const auto it = targets.find(std::string(mime));
    if (it == targets.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> uri_list() override { return uris; }
  std::optional<std::string> canvas_text() override { return canvas; }
  std::optional<Size> probe(const std::string&) override { return size; }
  std::optional<std::string> to_png(const std::string&) override { return png; }
};

// Records the arguments even when accept is false; calls tells whether write() reached the sink at
// all.
class RecordingSink : public Sink {
 public:
  bool accept = true;
  std::string image, mime, canvas;
  int calls = 0;
  bool set(const std::string& i, const std::string& m, const std::string& c) override {
    ++calls;
    image = i, mime = m, canvas = c;
    return accept;
  }
};

// Gives "" for any success, including a clipboard with no image, so a test that expects an image
// must look at the result as well.
std::string read_error(FakeSource& source) {
  auto result = read(source);
  return result.ok() ? "" : result.error().text();
}

// The process id in the directory name keeps test processes running at the same time apart. The
// destructor removes the directory with all files made in it.
class ClipboardFileTest : public ::testing::Test {
 protected:
  ClipboardFileTest() {
    dir_ = std::filesystem::temp_directory_path() / ("clipboard_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  ~ClipboardFileTest() override { std::filesystem::remove_all(dir_); }
  std::string file(const std::string& name, size_t size, char fill = 'x') {
    const auto path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
    return path.string();
  }
  std::filesystem::path dir_;
};

TEST(ClipboardRead, PrefersPngThenJpegAndCarriesTheCanvasText) {
  FakeSource source;
  source.targets = {{"image/png", "PNG"}, {"image/jpeg", "JPEG"}, {"image/tiff", "TIFF"}};
  source.uris = "file:///tmp/x.png\n";
  source.canvas = "{\"kind\":\"canvas\"}";
  auto captured = read(source);
  ASSERT_TRUE(captured.ok());
  ASSERT_TRUE(*captured);
  EXPECT_EQ((*captured)->image, "PNG");
  EXPECT_EQ((*captured)->canvas_data, "{\"kind\":\"canvas\"}");

  source.targets.erase("image/png");
  EXPECT_EQ((*read(source))->image, "JPEG");
}

// A URI that is not a local file is passed over, and canvas text without an image does not count
// as a find. The result is a success holding an empty optional.
TEST(ClipboardRead, NothingUsableIsNoImageNotAnError) {
  FakeSource source;
  source.uris = "https://example.invalid/x.png\n";
  source.canvas = "orphan text";
  auto captured = read(source);
  ASSERT_TRUE(captured.ok());
  EXPECT_FALSE(*captured);
}

TEST(ClipboardRead, TiffIsCheckedThenConverted) {
  struct Case {
    std::optional<Source::Size> size;
    std::optional<std::string> png;
    size_t tiff_bytes;
    std::string error;  // "" when accepted
  };
  // 8192 x 1953 stays just under the pixel limit and 4000 x 4000 meets it exactly, while 8193 x 1
  // fails by its side alone. The oversized TIFF is refused before probe() is asked. The empty PNG
  // in the last case counts as a conversion that worked and is caught only by the final size
  // check.
  const Case cases[] = {
      {Source::Size{8192, 1953}, "PNG", 10, ""},  // 15,998,976 pixels
      {Source::Size{4000, 4000}, "PNG", 10, ""},
      {Source::Size{8193, 1}, "PNG", 10, "Risoluzione clipboard eccessiva: massimo 16 megapixel"},
      {Source::Size{4000, 4001}, "PNG", 10, "Risoluzione clipboard eccessiva: massimo 16 megapixel"},
      {Source::Size{0, 10}, "PNG", 10, "Risoluzione clipboard eccessiva: massimo 16 megapixel"},
      {std::nullopt, "PNG", 10, "Immagine clipboard non valida"},
      {Source::Size{10, 10}, std::nullopt, 10, "Immagine clipboard corrotta"},
      {Source::Size{10, 10}, "PNG", kMaxImageBytes + 1, "Clipboard TIFF troppo grande: massimo 12 MiB"},
      {Source::Size{10, 10}, std::string(), 10, "Immagine vuota o troppo grande: massimo 12 MiB"},
  };
  for (const auto& c : cases) {
    FakeSource source;
    source.targets["image/tiff"] = std::string(c.tiff_bytes, 't');
    source.size = c.size;
    source.png = c.png;
    EXPECT_EQ(read_error(source), c.error);
    if (c.error.empty()) {
      EXPECT_EQ((*read(source))->image, "PNG");
    }
  }
}

// The byte limit is inclusive. A PNG that is offered but empty is an error, not a reason to try
// another kind.
TEST(ClipboardRead, ImageDataLimits) {
  FakeSource source;
  source.targets["image/png"] = std::string(kMaxImageBytes, 'p');
  EXPECT_EQ(read_error(source), "");
  source.targets["image/png"] = std::string(kMaxImageBytes + 1, 'p');
  EXPECT_EQ(read_error(source), "Immagine vuota o troppo grande: massimo 12 MiB");
  source.targets["image/png"] = "";
  EXPECT_EQ(read_error(source), "Immagine vuota o troppo grande: massimo 12 MiB");
}

TEST(ClipboardRead, CanvasTextOverTheLimitIsDroppedNotTheImage) {
  FakeSource source;
  source.targets["image/png"] = "PNG";
  source.canvas = std::string(1000000, 'c');
  EXPECT_EQ((*read(source))->canvas_data->size(), 1000000u);
  source.canvas = std::string(1000001, 'c');
  auto captured = read(source);
  ASSERT_TRUE(captured.ok());
  EXPECT_EQ((*captured)->image, "PNG");
  EXPECT_FALSE((*captured)->canvas_data);
  // Counted in UTF-16 units: 500,001 characters outside the BMP are 1,000,002 units.
  std::string astral;
  for (int i = 0; i < 500001; ++i) astral += "\xF0\x9F\x98\x80";
  source.canvas = astral;
  EXPECT_FALSE((*read(source))->canvas_data);
  // The text fits the limit, so it is kept and only its invalid last byte is replaced.
  source.canvas = std::string("ok\xFF", 3);
  EXPECT_EQ((*read(source))->canvas_data, "ok\xEF\xBF\xBD");
}

TEST_F(ClipboardFileTest, FileUrlIsReadWhenNoImageTypeIsOffered) {
  FakeSource source;
  const auto text = file("nota con spazio.txt", 5, 'a');
  // The first two lines must be skipped and the CR removed from the third, or the path would end
  // in '\r' and name no file. %20 has to become a space to match the file created above.
  source.uris = "# comment\r\nhttps://example.invalid/a.png\r\nfile://" + dir_.string() + "/nota%20con%20spazio.txt\r\n";
  auto captured = read(source);
  ASSERT_TRUE(captured.ok());
  // The content type is the import's business: a text file is handed on as it is.
  EXPECT_EQ((*captured)->image, "aaaaa");

  // One byte over the limit. This stops the read with an error, unlike the missing file below,
  // which lets the search go on.
  file("big.png", kMaxImageBytes + 1);
  source.uris = "file://" + dir_.string() + "/big.png";
  EXPECT_EQ(read_error(source), "Immagine troppo grande: massimo 12 MiB");

  // An unreadable file leaves no data, and the TIFF is tried next.
  source.uris = "file://" + dir_.string() + "/missing.png";
  EXPECT_FALSE(*read(source));
  source.targets["image/tiff"] = "TIFF";
  source.size = Source::Size{1, 1};
  source.png = "PNG";
  EXPECT_EQ((*read(source))->image, "PNG");
  // A PNG on the clipboard wins over the file.
  source.uris = "file://" + text;
  // The URI list now names a readable file, so "REAL" shows that the order of preference decided
  // and not a missing file.
  source.targets["image/png"] = "REAL";
  EXPECT_EQ((*read(source))->image, "REAL");
}

TEST(ClipboardUris, FirstLocalFileIsDecoded) {
  struct Case {
    const char* list;
    std::optional<std::string> path;
  };
  // %2F becomes an ordinary slash and %C3%A8 the two bytes of one character. A cut escape, an
  // encoded NUL and a foreign host each make their line unusable, and as no other line follows the
  // answer is empty.
  const Case cases[] = {
      {"file:///a/b.png", "/a/b.png"},
      {"file://localhost/a%2Fb%C3%A8.png\n", "/a/b\xC3\xA8.png"},
      {"http://x/y\nfile:///second", "/second"},
      {"file:///bad%2", std::nullopt},
      {"file:///nul%00byte", std::nullopt},
      {"file://otherhost/a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_file_path(c.list), c.path) << c.list;
}

// A minimal TIFF header with one directory holding width and height.
std::string tiff(bool little, std::uint32_t width, std::uint32_t height, std::uint16_t width_type = 4) {
  // The explicit lengths keep the NUL inside the signature. The finished file has 8 header bytes,
  // 2 for the entry count, two entries of 12 and 4 closing bytes: 38 in all.
  std::string out = little ? std::string("II*\0", 4) : std::string("MM\0*", 4);
  const auto put16 = [&](std::uint32_t v) {
    if (little) out += {static_cast<char>(v & 0xff), static_cast<char>(v >> 8 & 0xff)};
    else out += {static_cast<char>(v >> 8 & 0xff), static_cast<char>(v & 0xff)};
  };
  // Builds on put16, so both the order of the halves and the bytes inside them follow the chosen
  // byte order.
  const auto put32 = [&](std::uint32_t v) {
    if (little) put16(v & 0xffff), put16(v >> 16);
    else put16(v >> 16), put16(v & 0xffff);
  };
  // The directory starts at offset 8, directly after the header.
  put32(8);
  put16(2);
  put16(256), put16(width_type), put32(1);
  // A SHORT fills only the first two bytes of the four-byte value field, and the zero after it is
  // padding. Without it the next entry would start two bytes early.
  if (width_type == 3) put16(width), put16(0);
  else put32(width);
  put16(257), put16(4), put32(1), put32(height);
  // A next-directory offset of 0 marks the end of the chain.
  put32(0);
  return out;
}

TEST(ClipboardTiff, SizeIsReadFromTheFirstDirectory) {
  const auto le = tiff_size(tiff(true, 8192, 1953));
  ASSERT_TRUE(le);
  EXPECT_EQ(le->width, 8192u);
  EXPECT_EQ(le->height, 1953u);
  // Big-endian with the width as SHORT, which tests that only the first half of the value field is
  // read. 70000 does not fit in 16 bits, so the height must be read as LONG.
  const auto be = tiff_size(tiff(false, 300, 70000, 3));
  ASSERT_TRUE(be);
  EXPECT_EQ(be->width, 300u);
  EXPECT_EQ(be->height, 70000u);
  // Exactly 8 bytes long, so it passes the length test and is refused by its signature.
  EXPECT_FALSE(tiff_size("GIF89a.."));
  std::string truncated = tiff(true, 1, 1);
  // Twelve bytes still hold the header and the count of 2, but the entries would need 8 + 2 + 24 =
  // 34.
  truncated.resize(12);
  EXPECT_FALSE(tiff_size(truncated));
  std::string pointing_away = tiff(true, 1, 1);
  // Byte 4 is the low byte of the little-endian directory offset, which becomes 127 and lies
  // beyond the 38 bytes of the file.
  pointing_away[4] = '\x7f';
  EXPECT_FALSE(tiff_size(pointing_away));
}

TEST(ClipboardWrite, RefusesNulInTheCanvasTextAndReportsARefusedClipboard) {
  RecordingSink sink;
  ASSERT_TRUE(write(sink, "IMG", "image/png", "").ok());
  EXPECT_EQ(sink.mime, "image/png");
  // The length 3 is needed because a plain literal would end at the NUL.
  auto nul = write(sink, "IMG", "image/png", std::string("a\0b", 3));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().text(), "Metadati clipboard non validi");
  // Still the one call from the first write: the text with the NUL was refused before the sink was
  // asked.
  EXPECT_EQ(sink.calls, 1);
  sink.accept = false;
  auto refused = write(sink, "IMG", "image/jpeg", "{}");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Scrittura clipboard non riuscita");
}

}  // namespace
}  // namespace velmora::clipboard
