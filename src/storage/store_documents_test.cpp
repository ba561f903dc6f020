// The store with the notebook's own document rules and real image files: what a session without
// an archive actually runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include "assets/assets.h"
#include "assets/test_images.h"
#include "core/canonical_json.h"
#include "storage/store.h"
#include "storage/store_testing.h"

namespace velmora::storage {
namespace {

using testing::read_file;
using testing::snapshot;
using testing::TempDir;
using testing::write_file;

// A one-lesson workspace document; with `image`, one canvas image and its catalog entry.
std::string workspace(const std::string& title, const std::optional<assets::AssetMeta>& image = std::nullopt) {
  // The literal has no "assets" or "images" key; both are added below only when an image is given,
  // so a document without one simply omits them.
  Json doc = Json::parse(R"({
    "version": 1, "id": "lesson-a", "title": "",
    "blocks": [{"id": "block-1", "title": "Primo", "position": {"x": 10, "y": 20}, "width": 320,
                "content": {"type": "doc", "content": [{"type": "paragraph",
                            "content": [{"type": "text", "text": "Ciao"}]}]}}],
    "bubbles": {},
    "viewport": {"x": 0, "y": 0, "zoom": 1},
    "showLines": true
  })");
  doc["title"] = title;
  if (image) {
    doc["assets"][image->id] = image->to_json();
    doc["images"] = Json::array({Json{{"id", "image-1"},
                                      {"assetId", image->id},
                                      {"position", {{"x", 0}, {"y", 0}}},
                                      {"width", 200},
                                      {"layer", 0},
                                      {"anchors", Json::array()}}});
  }
  // Tests compare whole texts, so the document goes through the canonical form: two calls with the
  // same title and image give equal strings.
  return canonical_json(doc);
}

TEST(StoreDocuments, SavesReloadsAndRefusesWithTheNotebookRules) {
  TempDir dir;
  std::string session;
  {
    // This store lives in an inner scope because it holds the directory's lock until destroyed;
    // `reopened` below takes the lock after that.
    Store store(dir.path());
    const auto loaded = store.load();
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    session = loaded->session;
    ASSERT_TRUE(store.save(workspace("Lezione"), session, 1).ok());

    // A document the notebook rules refuse writes nothing.
    std::string empty_blocks = workspace("Lezione");
    // Only the block list is emptied. The session is current and revision 2 is above the accepted
    // 1, so the refusal can come only from the notebook rules.
    Json broken = Json::parse(empty_blocks);
    broken["blocks"] = Json::array();
    // The snapshot covers the directory, so a staging file left by the refused save would fail the
    // comparison as surely as a changed primary.
    const auto before = snapshot(dir.path());
    const Status refused = store.save(canonical_json(broken), session, 2);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "Archivio non valido: numero blocchi");
    EXPECT_EQ(snapshot(dir.path()), before);
  }
  Store reopened(dir.path());
  const auto loaded = reopened.load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->document, workspace("Lezione"));
}

TEST(StoreDocuments, ImagesMustBeReadableBeforeASaveOrAMigration) {
  TempDir dir;
  Store store(dir.path());
  const auto loaded = store.load();
  ASSERT_TRUE(loaded.ok());

  // The image is imported before the document that names it is saved, because the asset check in
  // save() needs the file to be readable already.
  const std::string png = assets::test_images::Png().size(3, 2).bytes();
  const auto meta = store.import_asset(png);
  ASSERT_TRUE(meta.ok()) << meta.error().text();
  EXPECT_EQ(read_file(dir / ("assets/" + meta->id)), png);
  EXPECT_EQ(read_file(dir / ("assets-backup/" + meta->id)), png);

  ASSERT_TRUE(store.save(workspace("Con immagine", *meta), loaded->session, 1).ok());
  const auto snapshot_text = store.verified_snapshot();
  ASSERT_TRUE(snapshot_text.ok()) << snapshot_text.error().text();
  EXPECT_EQ(*snapshot_text, workspace("Con immagine", *meta));

  // Both copies gone: the document still refers to the image, so nothing is written.
  ASSERT_EQ(::unlink((dir / ("assets/" + meta->id)).c_str()), 0);
  // With both copies gone there is nothing left to read the image from, which is the case the
  // expected message describes.
  ASSERT_EQ(::unlink((dir / ("assets-backup/" + meta->id)).c_str()), 0);
  const std::string missing = "Immagine " + meta->id +
                              " mancante o corrotta in entrambe le copie. Riferimento conservato; reimporta il file "
                              "originale.";
  const auto before = snapshot(dir.path());
  // The new title makes this text differ from the primary, so the save cannot take the path for an
  // unchanged document.
  const Status refused = store.save(workspace("Modificata", *meta), loaded->session, 2);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), missing);
  EXPECT_EQ(snapshot(dir.path()), before);

  // The primary is still the text saved at revision 1, so the missing image alone blocks the
  // snapshot.
  const auto blocked = store.verified_snapshot();
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().text(), missing);
}

}  // namespace
}  // namespace velmora::storage
