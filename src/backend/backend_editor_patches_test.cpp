// Patches shaped exactly as the editor sends them (as recorded from the window): ids made of
// random UUIDs, millisecond time stamps, a new lesson's empty paragraph and empty image list,
// the parent folder expanded as the lesson is created, the new lesson opened in the same patch.
// And what the editor reads when the archive refuses a patch it could have known was wrong.
#include <filesystem>

#include "archive/schema.h"
#include "backend/backend_fixture.h"
#include "core/sha256.h"

namespace velmora::backend::testing {
namespace {

namespace fs = std::filesystem;
using incremental::testing::patch;

Json node(const std::string& id, const std::string& kind, const std::string& title, const Json& parent, int order,
          bool expanded, const std::string& stamp) {
  return Json{{"id", id},           {"parentId", parent}, {"kind", kind},          {"title", title},
              {"order", order},     {"createdAt", stamp}, {"updatedAt", stamp},    {"expanded", expanded},
              {"deletedAt", nullptr}};
}

// A lesson as the tree creates it: one notes block with an empty paragraph, no images.
Json new_lesson(const std::string& id, const std::string& title, const std::string& block_id, const Json& paragraph) {
  return Json{{"version", 1},
              {"id", id},
              {"title", title},
              {"blocks", Json::array({Json{{"id", block_id},
                                           {"title", "Appunti della lezione"},
                                           {"position", Json{{"x", 100}, {"y", 130}}},
                                           {"width", 520},
                                           {"content", Json{{"type", "doc"}, {"content", Json::array({paragraph})}}}}})},
              {"bubbles", Json::object()},
              {"images", Json::array()},
              {"viewport", Json{{"x", 0}, {"y", 0}, {"zoom", 1}}},
              {"showLines", true}};
}

const Json kEmptyParagraph = Json{{"type", "paragraph"}, {"content", Json::array()}};

std::string text(const Json& value) { return value.dump(); }

class EditorPatchesTest : public ::testing::Test {
 protected:
  std::string data() const { return (tmp_.path() / "data").string(); }

  // The metadata the editor sends: format 2, the open lesson, the catalog, the tree.
  static Json metadata(const std::string& open, const std::vector<Json>& nodes) {
    return Json{{"format", 2},
                {"archiveId", "archive-one"},
                {"id", open},
                {"assets", Json::object()},
                {"navigation", Json{{"nodes", Json(nodes)}, {"documents", Json::object()}}}};
  }

  TempDir tmp_;
};

TEST_F(EditorPatchesTest, NewFolderThenANewLessonOpenedInsideItThenTyping) {
  const std::string folder = "1cbafd3b-1cd4-4fdd-be1a-f5e844a42d35";
  const std::string first = "ad80158a-3c42-44e2-b597-ee0da659bf82";
  const std::string second = "4338667d-28ed-46f6-9024-c7eb7e1f193a";
  std::vector<Json> nodes = {node("folder-a", "folder", "Corso", nullptr, 0, true, "2026-01-01T00:00:00.000Z"),
                             node("lesson-a", "lesson", "Prima lezione", "folder-a", 0, false, "2026-01-01T00:00:00.000Z"),
                             node("lesson-b", "lesson", "Seconda", "folder-a", 1, false, "2026-01-01T00:00:00.000Z")};
  {
    Session s(data());
    const Json loaded = s.ok("load_workspace", {{"initialRaw", starter().dump()}});
    const std::string session = loaded["session"];

    // The folder, saved at once.
    nodes.push_back(node(folder, "folder", "Cartella prova", nullptr, 1, true, "2026-12-15T05:09:09.382Z"));
    s.ok("save_patch", at(session, 1, {{"raw", text({{"metadata", metadata("lesson-a", nodes)}, {"documents", Json::array()}})}}));

    // A lesson inside it, created, renamed and opened in one change.
    nodes.push_back(node(first, "lesson", "Lezione prova", folder, 0, true, "2026-12-15T05:09:12.129Z"));
    const Json created = new_lesson(first, "Lezione prova", "ab3c235b-60d2-4c0e-96d1-6680bdbbaa3b", kEmptyParagraph);
    s.ok("save_patch", at(session, 2, {{"raw", text({{"metadata", metadata(first, nodes)}, {"documents", {created}}})}}));

    // Typing in it: the document alone.
    Json typed = created;
    typed["blocks"][0]["content"]["content"][0] =
        Json{{"type", "paragraph"}, {"content", Json::array({Json{{"type", "text"}, {"text", "parola nuova"}}})}};
    s.ok("save_patch", at(session, 3, {{"raw", text({{"metadata", nullptr}, {"documents", {typed}}})}}));

    // A second lesson in the same folder, its paragraph without a content member at all.
    nodes.push_back(node(second, "lesson", "Seconda prova", folder, 1, true, "2026-12-15T05:09:20.001Z"));
    const Json bare = new_lesson(second, "Seconda prova", "88554491-1513-4ce3-b338-4cf658f537c6",
                                 Json{{"type", "paragraph"}});
    s.ok("save_patch", at(session, 4, {{"raw", text({{"metadata", metadata(second, nodes)}, {"documents", {bare}}})}}));

    EXPECT_EQ(s.ok("load_lesson", at(session, 4, {{"id", first}}))["blocks"][0]["content"], typed["blocks"][0]["content"]);
    const Json page = s.ok("search_archive", at(session, 4, {{"query", "parola"}, {"offset", 0}, {"limit", 10}}));
    ASSERT_EQ(page["items"].size(), 1u) << page.dump();
    EXPECT_EQ(page["items"][0]["path"], "Cartella prova / Lezione prova");
    s.ok("exit_after_save", at(session, 4));
  }
  // A new process opens on the last lesson and serves the others.
  Session again(data());
  const Json loaded = again.ok("load_workspace");
  const Json lazy = parse_json(loaded["raw"].get<std::string>()).value();
  EXPECT_EQ(lazy["id"], second);
  EXPECT_EQ(lazy["navigation"]["nodes"].size(), nodes.size());
  EXPECT_EQ(again.ok("load_lesson", at(loaded["session"], 0, {{"id", first}}))["title"], "Lezione prova");
}

TEST_F(EditorPatchesTest, RefusedPatchesSayWhyAndChangeNothing) {
  Session s(data());
  const Json loaded = s.ok("load_workspace", {{"initialRaw", starter().dump()}});
  const std::string session = loaded["session"];
  const std::vector<Json> nodes = {
      node("folder-a", "folder", "Corso", nullptr, 0, true, "2026-01-01T00:00:00.000Z"),
      node("lesson-a", "lesson", "Prima lezione", "folder-a", 0, false, "2026-01-01T00:00:00.000Z"),
      node("lesson-b", "lesson", "Seconda", "folder-a", 1, false, "2026-01-01T00:00:00.000Z")};
  s.ok("save_patch", at(session, 1, {{"raw", text({{"metadata", nullptr}, {"documents", Json::array()}})}}));
  // The ".bak" checkpoint may be written afresh by a patch that passed the first checks; it then
  // holds the same state again, and the journal of its replay comes and goes with the replay's
  // thread. Everything else must stay byte for byte.
  const auto files = [&] {
    auto all = digests(data());
    std::erase_if(all, [](const auto& entry) {
      return entry.first.ends_with(".bak") || entry.first.ends_with(".bak-journal");
    });
    return all;
  };
  const auto before = files();

  std::vector<Json> with_new = nodes;
  with_new.push_back(node("lesson-n", "lesson", "Nuova", "folder-a", 2, true, "2026-12-15T05:00:00.000Z"));
  Json video = new_lesson("lesson-n", "Nuova", "block-n",
                          Json{{"type", "paragraph"}, {"content", Json::array({Json{{"type", "video"}}})}});
  Json bad_width = new_lesson("lesson-n", "Nuova", "block-n", kEmptyParagraph);
  bad_width["blocks"][0]["width"] = "largo";
  const struct {
    const char* name;
    Json patch;
    std::string text;
  } cases[] = {
      {"a new lesson node without its document", {{"metadata", metadata("lesson-a", with_new)}, {"documents", Json::array()}},
       "Documenti lezione mancanti"},
      {"a node left out instead of trashed",
       {{"metadata", metadata("lesson-a", {nodes[0], nodes[1]})}, {"documents", Json::array()}},
       "Rimozione permanente vietata: usa cestino"},
      {"a node a paragraph may not hold", {{"metadata", metadata("lesson-n", with_new)}, {"documents", {video}}},
       "Archivio non valido: struttura paragrafo"},
      {"a block that fails the document rules", {{"metadata", metadata("lesson-n", with_new)}, {"documents", {bad_width}}},
       "Archivio non valido: blocco"},
      {"a document for a node that does not exist", {{"metadata", nullptr}, {"documents", {bad_width}}},
       "Destinazione lezione assente"},
      {"no documents member", {{"metadata", nullptr}}, "Patch non valida: campo documents assente o non array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.err("save_patch", at(session, 2, {{"raw", text(c.patch)}})), c.text) << c.name;
  }
  EXPECT_EQ(files(), before);
  // Nothing was accepted, so revision 2 is still free.
  s.ok("save_patch", at(session, 2, {{"raw", text({{"metadata", nullptr}, {"documents", Json::array()}})}}));
}

// `object_text` (a JSON object) with a member nested `depth` arrays deep put in first.
std::string with_deep_member(const std::string& object_text, std::size_t depth) {
  return "{\"deep\":" + std::string(depth, '[') + std::string(depth, ']') + "," + object_text.substr(1);
}

TEST_F(EditorPatchesTest, DeeplyNestedLessonsAreRefusedAndTheSessionGoesOn) {
  std::string session;
  {
    Session s(data());
    session = s.ok("load_workspace", {{"initialRaw", starter().dump()}})["session"].get<std::string>();
    // A lesson carrying a member a hundred thousand levels deep (200 KB of brackets).
    const std::string document = with_deep_member(lesson_b("Profondo").dump(), 100000);
    const std::string raw = "{\"documents\":[" + document + "],\"metadata\":null}";
    EXPECT_EQ(s.err("save_patch", at(session, 1, {{"raw", raw}})), kJsonTooDeep);
    // Still serving: the next edit is saved.
    s.ok("save_patch", at(session, 1, {{"raw", patch(nullptr, {lesson_b("Dopo")})}}));
    s.ok("exit_after_save", at(session, 1));
  }

  // An archive whose stored lesson is that deep (written past the archive's own JSON check).
  const std::string path = data() + "/Il mio quaderno.velmoranotes";
  {
    auto db = archive::connect_key(path, false, nullptr);
    ASSERT_TRUE(db.ok()) << db.error().text();
    auto read = archive::Statement::prepare(*db, "SELECT payload FROM lesson_documents WHERE id='lesson-b'");
    ASSERT_TRUE(read.ok());
    ASSERT_TRUE(read->step().value());
    const std::string payload = with_deep_member(read->column_text(0), 100000);
    ASSERT_TRUE(db->exec("PRAGMA ignore_check_constraints=ON").ok());
    auto write = archive::Statement::prepare(*db, "UPDATE lesson_documents SET payload=?1,digest=?2 WHERE id='lesson-b'");
    ASSERT_TRUE(write.ok());
    ASSERT_TRUE(write->bind(1, payload).ok());
    ASSERT_TRUE(write->bind(2, sha256_hex(payload)).ok());
    const Status written = write->run();
    ASSERT_TRUE(written.ok()) << written.error().text();
  }
  // The archive opens (its deep checks run later); the deep lesson is refused with a message
  // when it is read or saved over, and the process goes on serving.
  Session s(data());
  session = s.ok("load_workspace")["session"].get<std::string>();
  EXPECT_EQ(s.err("load_lesson", at(session, 0, {{"id", "lesson-b"}})), kJsonTooDeep);
  const Reply edited = s.call("save_patch", at(session, 1, {{"raw", patch(nullptr, {lesson_b("Nuovo")})}}));
  EXPECT_TRUE(edited.status == 200 || edited.body == kJsonTooDeep) << edited.body;
  EXPECT_EQ(s.ok("archive_info")["kind"], "sqlite");
}

}  // namespace
}  // namespace velmora::backend::testing
