/*
 * Checks the metadata rules by taking a notebook that passes, changing one aspect of it and
 * comparing the outcome. One table expects an exact refusal message per case, the other expects
 * acceptance at the limits. The remaining tests cover the projection of a document without
 * navigation, the lesson payload and the standalone form of a lesson. Everything runs on JSON
 * values in memory, with no archive opened.
 */
#include "incremental/metadata.h"

#include <gtest/gtest.h>

#include <functional>

#include "incremental/incremental_fixture.h"
#include "incremental/lesson_store.h"

namespace velmora::incremental {
namespace {

using namespace testing;

// Built anew on each call, so a case can alter its copy freely. It holds folder-a with lesson-a
// and lesson-b inside, and lesson-a is the selection.
Json base_meta() { return normalize_metadata(standard_notebook()); }

// The reference points into the nodes array, so assigning through it edits `meta`; adding a node
// to the array may invalidate it. An unknown id throws rather than letting a case pass without
// having changed anything.
Json& node_of(Json& meta, const std::string& id) {
  for (Json& node : meta["navigation"]["nodes"]) {
    if (node["id"] == id) return node;
  }
  throw std::logic_error("no node " + id);
}

TEST(ValidateMeta, AcceptsTheNormalisedNotebook) {
  const Json meta = base_meta();
  EXPECT_TRUE(validate_meta(meta).ok());
  EXPECT_EQ(meta["format"], 2);
  EXPECT_EQ(meta["navigation"]["documents"], Json::object());
  EXPECT_EQ(meta["navigation"]["nodes"].size(), 3u);
  EXPECT_EQ(meta["assets"].size(), 1u);
}

// Validation stops at the first broken rule, so each change must leave all earlier stages
// satisfied for its own message to appear.
TEST(ValidateMeta, RefusesEachBrokenRuleWithItsMessage) {
  const struct {
    const char* name;
    std::function<void(Json&)> change;
    const char* message;
  } cases[] = {
      {"format 2.0", [](Json& m) { m["format"] = 2.0; }, "Metadati archivio non validi o oltre 8 MB"},
      {"format 3", [](Json& m) { m["format"] = 3; }, "Metadati archivio non validi o oltre 8 MB"},
      {"archive id not a string", [](Json& m) { m["archiveId"] = 7; }, "Metadati archivio non validi o oltre 8 MB"},
      {"not an object", [](Json& m) { m = Json::array(); }, "Metadati archivio non validi o oltre 8 MB"},
      {"8 MB of titles",
       [](Json& m) { node_of(m, "folder-a")["updatedAt"] = std::string(8'000'000, 'x'); },
       "Metadati archivio non validi o oltre 8 MB"},
      {"archive id not an identifier", [](Json& m) { m["archiveId"] = "-bad"; }, "Metadati canonici non validi"},
      {"sixth member", [](Json& m) { m["extra"] = 1; }, "Metadati canonici non validi"},
      {"documents not empty",
       [](Json& m) { m["navigation"]["documents"]["lesson-b"] = lesson_b(); },
       "Metadati canonici non validi"},
      {"navigation with lazy", [](Json& m) { m["navigation"]["lazy"] = true; }, "Metadati canonici non validi"},
      {"assets an array", [](Json& m) { m["assets"] = Json::array(); }, "Metadati canonici non validi"},
      {"1001 assets",
       [](Json& m) {
         // The base catalog already has one image, so this gives 1002 entries against a limit of
         // 1000. The value 1 is no asset description, but the count is refused without looking at
         // entries.
         for (int i = 0; i < 1001; ++i) m["assets"]["k" + std::to_string(i)] = 1;
       },
       "Metadati canonici non validi"},
      {"nodes not an array", [](Json& m) { m["navigation"]["nodes"] = Json::object(); }, "Albero assente"},
      {"25001 nodes",
       [](Json& m) {
         // With the three base nodes this makes 25,003. Each added node takes roughly 180 bytes,
         // about 4.5 MB in total, which stays under the size cap and lets the node limit be the
         // rule that fails.
         for (int i = 0; i < 25'000; ++i) m["navigation"]["nodes"].push_back(tree_node("f" + std::to_string(i), "folder", ""));
       },
       "Limite 25000 voci gerarchiche"},
      {"tenth member", [](Json& m) { node_of(m, "folder-a")["color"] = "red"; }, "Identità/metadati nodo non validi"},
      {"member missing", [](Json& m) { node_of(m, "folder-a").erase("expanded"); },
       "Identità/metadati nodo non validi"},
      {"node id 'prototype'", [](Json& m) { node_of(m, "folder-a")["id"] = "prototype"; },
       "Identità/metadati nodo non validi"},
      {"parent id with a space", [](Json& m) { node_of(m, "lesson-b")["parentId"] = "folder a"; },
       "Identità/metadati nodo non validi"},
      {"repeated id", [](Json& m) { node_of(m, "lesson-b")["id"] = "lesson-a"; }, "Metadati gerarchia non validi"},
      {"kind note", [](Json& m) { node_of(m, "folder-a")["kind"] = "note"; }, "Metadati gerarchia non validi"},
      {"501-character title",
       [](Json& m) {
         // "è" is two bytes in UTF-8, so this title has 501 characters in 1002 bytes.
         std::string title;
         for (int i = 0; i < 501; ++i) title += "è";
         node_of(m, "folder-a")["title"] = title;
       },
       "Metadati gerarchia non validi"},
      {"order 2^53", [](Json& m) { node_of(m, "folder-a")["order"] = 9007199254740992ULL; },
       "Metadati gerarchia non validi"},
      {"order -1", [](Json& m) { node_of(m, "folder-a")["order"] = -1; }, "Metadati gerarchia non validi"},
      {"expanded 1", [](Json& m) { node_of(m, "folder-a")["expanded"] = 1; }, "Metadati gerarchia non validi"},
      {"empty creation time", [](Json& m) { node_of(m, "folder-a")["createdAt"] = ""; },
       "Metadati gerarchia non validi"},
      {"deletion time a number", [](Json& m) { node_of(m, "folder-a")["deletedAt"] = 5; },
       "Metadati gerarchia non validi"},
      {"cycle",
       [](Json& m) {
         // Both nodes are live folders, so every parent check passes and only the walk can notice:
         // it inserts folder-a, then folder-b, then meets folder-a again.
         node_of(m, "folder-a")["parentId"] = "folder-b";
         m["navigation"]["nodes"].push_back(tree_node("folder-b", "folder", "B", "folder-a"));
       },
       "Gerarchia ciclica"},
      {"unknown parent", [](Json& m) { node_of(m, "folder-a")["parentId"] = "nowhere"; }, "Genitore assente"},
      {"lesson as parent", [](Json& m) { node_of(m, "lesson-b")["parentId"] = "lesson-a"; }, "Genitore non valido"},
      {"live lesson in trashed folder",
       [](Json& m) { node_of(m, "folder-a")["deletedAt"] = "2026-01-05T00:00:00.000Z"; }, "Genitore non valido"},
      {"unknown selection", [](Json& m) { m["id"] = "lesson-z"; }, "Selezione non valida"},
      {"folder selected", [](Json& m) { m["id"] = "folder-a"; }, "Selezione cestinata/non lezione"},
      {"trashed lesson selected",
       [](Json& m) {
         m["id"] = "lesson-b";
         // An empty deletion time is still not null and so counts as trashed. The tree itself
         // stays valid, because a trashed lesson may lie in a live folder, and the failure comes
         // from the selection stage.
         node_of(m, "lesson-b")["deletedAt"] = "";
       },
       "Selezione cestinata/non lezione"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json meta = base_meta();
    c.change(meta);
    const Status status = validate_meta(meta);
    // A fatal assertion, because the next line reads the error of a status that must have failed.
    // It ends the whole test, leaving later cases unrun, and the trace names the case that stopped
    // it.
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), c.message);
  }
}

// Counterparts of the refusals above, placed on the allowed side of the same limits: 500
// characters instead of 501, and 2^53 - 1 instead of 2^53.
TEST(ValidateMeta, AcceptsTheEdgesOfEachRule) {
  const struct {
    const char* name;
    std::function<void(Json&)> change;
  } cases[] = {
      {"500-character title",
       [](Json& m) {
         std::string title;
         // These 500 characters take 1000 bytes, so a limit counted in bytes would fail this case.
         for (int i = 0; i < 500; ++i) title += "è";
         node_of(m, "folder-a")["title"] = title;
       }},
      {"order 2^53 - 1", [](Json& m) { node_of(m, "folder-a")["order"] = 9007199254740991ULL; }},
      {"trashed node under a live folder", [](Json& m) { node_of(m, "lesson-b")["deletedAt"] = "x"; }},
      {"trashed node under a trashed folder",
       [](Json& m) {
         node_of(m, "folder-a")["deletedAt"] = "x";
         // lesson-a is live and selected, so it has to move to the root first; left in the trashed
         // folder it would be refused with "Genitore non valido".
         node_of(m, "lesson-a")["parentId"] = nullptr;
         node_of(m, "lesson-b")["deletedAt"] = "y";
       }},
      {"empty deletion time counts as trashed but valid", [](Json& m) { node_of(m, "lesson-b")["deletedAt"] = ""; }},
      {"1000 assets",
       [](Json& m) {
         // 999 new entries plus the image of the base catalog reach exactly 1000.
         for (int i = 0; i < 999; ++i) m["assets"]["k" + std::to_string(i)] = 1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json meta = base_meta();
    c.change(meta);
    const Status status = validate_meta(meta);
    EXPECT_TRUE(status.ok()) << status.error().text();
  }
}

TEST(NormalizeMetadata, DocumentWithoutNavigationBecomesOneRootLesson) {
  Json single = lesson_b();
  // lesson_b() carries no archive identity; without this line the projection would hold null there
  // and fail validate_meta.
  single["archiveId"] = "archive-one";
  const Json meta = normalize_metadata(single);
  // Comparing the whole text also catches an extra member or a number written in another form,
  // which checks on single members would miss.
  EXPECT_EQ(canonical_json(meta),
            R"({"archiveId":"archive-one","assets":{},"format":2,"id":"lesson-b","navigation":{"documents":{},)"
            R"("nodes":[{"createdAt":"1970-01-01T00:00:00.000Z","deletedAt":null,"expanded":false,"id":"lesson-b",)"
            R"("kind":"lesson","order":0,"parentId":null,"title":"Seconda","updatedAt":"1970-01-01T00:00:00.000Z"}]}})");
  EXPECT_TRUE(validate_meta(meta).ok());
}

TEST(LessonPayload, DropsTheFiveMembersAndIsCanonical) {
  Json lesson = standard_notebook();
  // A float with a whole value shows whether serialising turns 400.0 into 400; the last
  // expectation of this test looks for the unchanged form.
  lesson["blocks"][0]["width"] = 400.0;
  const std::string payload = lesson_payload(lesson);
  const Json parsed = parse_json(payload).value();
  // The standard notebook has all five of these members at its top level, so each absence is the
  // result of lesson_payload and not of the input.
  for (const char* key : {"title", "version", "archiveId", "assets", "navigation"}) {
    EXPECT_FALSE(parsed.contains(key)) << key;
  }
  // Parsing the payload and writing it canonically again must give the same bytes, so equal
  // content cannot differ merely in spacing or member order.
  EXPECT_EQ(payload, canonical_json(parsed));
  EXPECT_NE(payload.find(R"("width":400.0)"), std::string::npos);  // the number keeps its form
}

TEST(AsWorkspace, MakesALessonStandalone) {
  Json lesson = lesson_b();
  // The odd version and the navigation member are planted so that the reset to 1 and the removal
  // can be observed.
  lesson["version"] = 7;
  lesson["navigation"] = Json::object();
  const Json standalone = as_workspace(lesson, base_meta());
  EXPECT_EQ(standalone["version"], 1);
  EXPECT_EQ(standalone["archiveId"], "archive-one");
  // The full catalog is expected, although lesson-b itself shows no image.
  EXPECT_EQ(standalone["assets"], base_meta()["assets"]);
  EXPECT_FALSE(standalone.contains("navigation"));
}

}  // namespace
}  // namespace velmora::incremental
