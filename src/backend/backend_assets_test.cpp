// Images through the command table: reading falls back to the second copy when the first is
// missing or damaged, asset_needs_recovery says so, and restore_asset rewrites the first copy.
// Both places are covered: the archive (its row, and the row in the ".bak" checkpoint) and the
// plain store (its "assets" file, and the one in "assets-backup").
#include <filesystem>
#include <fstream>
#include <functional>

#include "archive/sqlite.h"
#include "assets/test_images.h"
#include "backend/backend_fixture.h"
#include "incremental/notebook_builders.h"

namespace velmora::backend::testing {
namespace {

namespace fs = std::filesystem;
using incremental::testing::patch;
using incremental::testing::png_bytes;
using incremental::testing::png_hash;

const Json kHash = Json{{"hash", png_hash()}};

std::string flipped(std::string bytes) {
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
  return bytes;
}

// Changes the archive's image row behind the open session, as a damaged disk or another program
// would: the session's own checks of the file identity still pass.
void damage_row(const std::string& archive_path, bool remove) {
  auto db = archive::connect_key(archive_path, /*read_only=*/false, nullptr);
  ASSERT_TRUE(db.ok()) << db.error().text();
  auto stmt = archive::Statement::prepare(
      *db, remove ? "DELETE FROM assets WHERE hash=?1" : "UPDATE assets SET data=?2 WHERE hash=?1");
  ASSERT_TRUE(stmt.ok()) << stmt.error().text();
  ASSERT_TRUE(stmt->bind(1, png_hash()).ok());
  if (!remove) {
    ASSERT_TRUE(stmt->bind_blob(2, flipped(png_bytes())).ok());
  }
  const Status ran = stmt->run();
  ASSERT_TRUE(ran.ok()) << ran.error().text();
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class BackendAssetsTest : public ::testing::Test {
 protected:
  std::string data() const { return (tmp_.path() / "data" / "com.velmoranotes.prototype").string(); }

  // An archive session holding the test image, with a ".bak" checkpoint that holds it as well.
  std::string archive_with_image(Session& s) {
    const Json loaded = s.ok("load_workspace", {{"initialRaw", starter().dump()}});
    const Reply imported = s.raw("import_asset", "application/octet-stream", png_bytes());
    EXPECT_EQ(imported.status, 200) << imported.body;
    s.ok("save_patch", at(loaded["session"], 1, {{"raw", patch(nullptr, {})}}));
    return loaded["info"]["path"];
  }

  void expect_reads(Session& s, bool needs_recovery) {
    const Reply read = s.call("read_asset", kHash);
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.content_type, "application/octet-stream");
    EXPECT_EQ(read.body, png_bytes());
    EXPECT_EQ(s.ok("asset_needs_recovery", kHash), Json(needs_recovery));
    EXPECT_EQ(s.ok("asset_info", kHash)["byteLength"], png_bytes().size());
  }

  TempDir tmp_;
};

TEST_F(BackendAssetsTest, ArchiveServesTheCheckpointCopyAndRestoresItsOwnRow) {
  for (const bool remove : {true, false}) {
    SCOPED_TRACE(remove ? "row missing" : "bytes do not match the hash");
    TempDir fresh;
    Session s((fresh.path() / "data").string());
    const std::string path = archive_with_image(s);
    expect_reads(s, false);

    damage_row(path, remove);
    expect_reads(s, true);

    EXPECT_EQ(s.ok("restore_asset", kHash), Json(nullptr));
    expect_reads(s, false);
    if (!remove) {
      // The damaged row was kept, not dropped.
      auto db = archive::connect_key(path, /*read_only=*/true, nullptr);
      ASSERT_TRUE(db.ok());
      EXPECT_EQ(archive::query_int(*db, "SELECT count(*) FROM preserved_assets").value(), std::optional<std::int64_t>(1));
    }
  }
}

TEST_F(BackendAssetsTest, ArchiveWithoutAnyGoodCopyRefusesAndRestoresNothing) {
  Session s(data());
  const std::string path = archive_with_image(s);
  damage_row(path, /*remove=*/false);
  fs::remove(path + ".bak");
  // The archive's own text says which image; at the command boundary it is the coded text.
  EXPECT_EQ(s.err("read_asset", kHash), kUnknown);
  EXPECT_EQ(s.err("asset_needs_recovery", kHash), kUnknown);
  EXPECT_EQ(s.err("restore_asset", kHash), kUnknown);
}

TEST_F(BackendAssetsTest, PlainStoreServesTheSecondCopyAndRestoresTheFirst) {
  struct Damage {
    const char* name;
    std::function<void(const fs::path& primary)> apply;
  };
  const Damage cases[] = {
      {"primary file missing", [](const fs::path& primary) { fs::remove(primary); }},
      {"primary bytes do not match the hash", [](const fs::path& primary) { write_bytes(primary, flipped(png_bytes())); }},
  };
  for (const Damage& damage : cases) {
    SCOPED_TRACE(damage.name);
    TempDir fresh;
    const fs::path dir = fresh.path() / "data";
    fs::create_directories(dir);
    { std::ofstream(dir / "workspace-v1.json", std::ios::binary) << starter().dump(); }
    Session s(dir.string());
    ASSERT_EQ(s.ok("load_workspace")["info"]["kind"], "legacy");
    ASSERT_EQ(s.raw("import_asset", "application/octet-stream", png_bytes()).status, 200);
    const fs::path primary = dir / "assets" / png_hash();
    ASSERT_TRUE(fs::exists(dir / "assets-backup" / png_hash()));
    expect_reads(s, false);

    damage.apply(primary);
    expect_reads(s, true);

    EXPECT_EQ(s.ok("restore_asset", kHash), Json(nullptr));
    expect_reads(s, false);
    EXPECT_EQ(read_file(primary.string()), png_bytes());
  }
}

// An image the image check refuses reaches the editor with the check's own words, never as an
// unknown storage failure, and the archive stays usable for the next image.
TEST_F(BackendAssetsTest, RefusedImportsAnswerWithTheImageCheckText) {
  Session s((tmp_.path() / "data").string());
  s.ok("load_workspace", {{"initialRaw", starter().dump()}});

  const std::string png = png_bytes();
  const std::size_t ihdr = assets::test_images::find_chunk(png, "IHDR");
  std::string wide_header = png.substr(ihdr + 8, 13);
  wide_header.replace(0, 8, assets::test_images::big_endian_32(8192) + assets::test_images::big_endian_32(2048));
  const std::string too_wide =
      png.substr(0, ihdr) + assets::test_images::chunk("IHDR", wide_header) + png.substr(ihdr + 25);
  const struct {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"PNG cut inside its image data", png.substr(0, png.size() - 20), "PNG incompleto"},
      {"GIF under a PNG name", std::string("GIF89a\x02\x00\x01\x00\x80\x00\x00", 13) + std::string(40, '\0'),
       "Formato non supportato: usa PNG o JPEG"},
      {"8192 by 2048 PNG", too_wide, "Risoluzione eccessiva: massimo 16 megapixel, lato massimo 8192 px"},
  };
  int request = 0;
  for (const auto& c : cases) {
    const Reply refused = s.raw("import_asset", "application/octet-stream", c.bytes);
    EXPECT_GE(refused.status, 400) << c.name;
    EXPECT_TRUE(refused.body.starts_with(c.text)) << c.name << ": " << refused.body;

    // The same file chosen in the "Inserisci immagine" dialog: the same words. The bytes are kept
    // for a retry of the request, which asks no second time, until the request is forgotten.
    const fs::path file = tmp_.path() / "scelta.png";
    write_bytes(file, c.bytes);
    const Json id = {{"requestId", "file-" + std::to_string(++request)}};
    const std::string chosen = s.err("choose_image_file", id, file.string());
    EXPECT_TRUE(chosen.starts_with(c.text)) << c.name << ": " << chosen;
    fs::remove(file);
    EXPECT_EQ(s.err("choose_image_file", id), chosen) << c.name;
    s.ok("forget_clipboard_request", id);
    EXPECT_EQ(s.call("choose_image_file", id).body, "null") << c.name << ": forgotten, so the dialog is asked again";
  }
  EXPECT_EQ(s.raw("import_asset", "application/octet-stream", png).status, 200);
}

// A picture chosen in the dialog, also through a symbolic link, is stored as the file's bytes.
TEST_F(BackendAssetsTest, AChosenImageFileIsImportedAsItsBytes) {
  Session s((tmp_.path() / "data").string());
  s.ok("load_workspace", {{"initialRaw", starter().dump()}});
  const fs::path file = tmp_.path() / "foto.png";
  write_bytes(file, png_bytes());
  fs::create_symlink(file, tmp_.path() / "collegamento.png");
  for (const char* name : {"foto.png", "collegamento.png"}) {
    const Json answer = s.ok("choose_image_file", {{"requestId", name}}, (tmp_.path() / name).string());
    EXPECT_EQ(answer["meta"]["id"], png_hash()) << name;
    EXPECT_EQ(answer["meta"]["mime"], "image/png") << name;
    EXPECT_EQ(answer["canvasData"], Json(nullptr)) << name;
  }
  EXPECT_EQ(s.raw("read_asset", "application/json", kHash.dump()).body, png_bytes());
}

}  // namespace
}  // namespace velmora::backend::testing
