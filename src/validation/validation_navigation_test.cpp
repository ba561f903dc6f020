// Workspace documents with navigation: the tree, the active lesson, the lesson documents and the
// notebook-wide identities, each row one change to a valid base workspace; then generated
// notebooks and values that no rule reads.
#include <gtest/gtest.h>

#include "validation/sample_notebook.h"
#include "validation/validation.h"
#include "validation/validation_test_util.h"

namespace velmora::validation {
namespace {

using namespace fixtures;

// A lesson whose ids all start with its own id: one block with an inline anchor, one bubble, one
// canvas image with an image anchor.
Json small_lesson(const std::string& id, const std::string& title) {
  // The bubble id serves below as the map key, the bubble's own id and the target of both anchors.
  // Key and id must agree and links must end inside their own lesson, or the base workspace would
  // already be refused before any row changes it.
  const std::string bubble = id + "-bubble";
  // The extra brace layer around the block, the image and its anchor makes one-element arrays,
  // while the bubble is a map entry. Suffixes such as "-block" and "-point" keep ids apart within
  // a lesson and the prefix keeps them apart between lessons, so a row has to create a clash on
  // purpose.
  return {
      {"version", 1},
      {"id", id},
      {"title", title},
      {"blocks",
       {{{"id", id + "-block"},
         {"title", ""},
         {"position", {{"x", 0}, {"y", 0}}},
         {"width", 400},
         {"content", doc(p(t("Testo "), anchor(id + "-anchor", bubble)))}}}},
      {"bubbles",
       {{bubble,
         {{"id", bubble},
          {"title", ""},
          {"position", {{"x", 500}, {"y", 0}}},
          {"width", 300},
          {"height", 200},
          {"open", false},
          {"content", doc(p())}}}}},
      {"viewport", {{"x", 0}, {"y", 0}, {"zoom", 1}}},
      {"showLines", false},
      {"images",
       {{{"id", id + "-image"},
         {"assetId", kHash},
         {"position", {{"x", 0}, {"y", 600}}},
         {"width", 200},
         {"layer", 0},
         {"anchors", {{{"id", id + "-point"}, {"bubbleId", bubble}, {"x", 1}, {"y", 0}}}}}}},
  };
}

// A null parent puts the node at the top level, and the default null deleted_at makes it live; a
// timestamp puts it in the trash. Both members are written even when null, because an absent
// parentId or deletedAt is refused.
Json tree_node(const std::string& id, const std::string& kind, const std::string& title, Json parent,
               Json deleted_at = nullptr) {
  return {{"id", id},         {"kind", kind},
          {"title", title},   {"parentId", std::move(parent)},
          {"order", 0},       {"expanded", false},
          {"createdAt", "1970-01-01T00:00:00.000Z"}, {"updatedAt", "1970-01-01T00:00:00.000Z"},
          {"deletedAt", std::move(deleted_at)}};
}

const char* const kTrashedAt = "2026-03-01T10:00:00.000Z";
// The second lesson's title needs escaping when the lesson is written out for its own check.
const char* const kSecondTitle = "Lezione “due”: \"virgolette\" \\ \t\x01";

// Nodes, by index: 0 folder-1, 1 lesson-demo (active, in folder-1), 2 lesson-two (top level),
// 3 folder-old (trashed), 4 lesson-old (trashed, in folder-old).
Json base_workspace() {
  // The workspace is the active lesson itself with a navigation member added. A path such as
  // "/blocks/0" therefore edits lesson-demo, while the other lessons are reached through
  // /navigation/documents.
  Json workspace = small_lesson("lesson-demo", "Demo");
  // lesson-demo has a node but no entry under documents, since a copy there is refused. Titles
  // must match between node and document, which is why kSecondTitle appears in both places. Five
  // nodes are listed, so a row that appends one puts it at index 5.
  workspace["navigation"] = {
      {"nodes",
       {tree_node("folder-1", "folder", "Corso", nullptr), tree_node("lesson-demo", "lesson", "Demo", "folder-1"),
        tree_node("lesson-two", "lesson", kSecondTitle, nullptr),
        tree_node("folder-old", "folder", "Cestinata", nullptr, kTrashedAt),
        tree_node("lesson-old", "lesson", "Vecchia", "folder-old", kTrashedAt)}},
      {"documents",
       {{"lesson-two", small_lesson("lesson-two", kSecondTitle)}, {"lesson-old", small_lesson("lesson-old", "Vecchia")}}},
  };
  return workspace;
}

// These strings are built at start-up in the order written, so kDocs has to stay above kTwo and
// kOld, which are made from it.
const std::string kNodes = "/navigation/nodes";
const std::string kDocs = "/navigation/documents";
const std::string kTwo = kDocs + "/lesson-two";
const std::string kOld = kDocs + "/lesson-old";

// For example, node_at(3, "deletedAt") gives "/navigation/nodes/3/deletedAt". The index refers to
// the order in base_workspace, so reordering its nodes changes what the rows below edit.
std::string node_at(int index, const std::string& key) { return kNodes + "/" + std::to_string(index) + "/" + key; }

// One const base serves the whole table, so a row starts from the valid workspace and not from the
// previous row's result. EXPECT_EQ lets later rows run after a failure, and the row name tells
// which one failed.
void expect_cases(const std::vector<Case>& cases) {
  const Json base = base_workspace();
  for (const Case& c : cases) {
    EXPECT_EQ(outcome_after(base, c.change), c.expected) << c.name;
  }
}

// Leaving navigation out makes the text a standalone lesson, but a null navigation counts as
// present and is refused. The same holds one level down: nodes must be an array and documents an
// object.
TEST(ValidateNavigation, Shape) {
  expect_cases({
      {"base", unchanged(), kAccepted},
      {"lazy is not read", set("/navigation/lazy", true), kAccepted},
      {"navigation absent: a standalone lesson", erase("/navigation"), kAccepted},
      {"navigation null", set("/navigation", nullptr), "Gerarchia non valida"},
      {"nodes absent", erase(kNodes), "Gerarchia non valida"},
      {"nodes an object", set(kNodes, Json::object()), "Gerarchia non valida"},
      {"documents absent", erase(kDocs), "Documenti lezioni non validi"},
      {"documents an array", set(kDocs, Json::array()), "Documenti lezioni non validi"},
  });
}

// Rows pick the node where the broken member matters: node 3 is in the trash, so its deletedAt
// holds a real value, and node 1 has a parent. Timestamps are tested as non-empty strings and not
// as dates, so "ieri" passes while an empty createdAt does not.
TEST(ValidateNavigation, NodeMetadata) {
  const std::string two_to_53 = "9007199254740992";
  // An order must be a whole number from 0 to 2^53 - 1, the range in which a double still tells
  // neighbouring whole numbers apart. The ull suffix keeps the two large values integers in the
  // JSON.
  expect_cases({
      {"node not an object", append(kNodes, "folder-9"), refused("Metadati gerarchia")},
      {"id not an identifier", set(node_at(0, "id"), "cartella 1"), refused("Metadati gerarchia")},
      {"kind note", set(node_at(0, "kind"), "note"), refused("Metadati gerarchia")},
      {"title absent", erase(node_at(0, "title")), refused("Metadati gerarchia")},
      {"order 2^53 - 1", set(node_at(0, "order"), 9'007'199'254'740'991ull), kAccepted},
      {"order 2^53", set(node_at(0, "order"), 9'007'199'254'740'992ull), refused("Metadati gerarchia")},
      {"order 1.5", set(node_at(0, "order"), 1.5), refused("Metadati gerarchia")},
      {"order -1", set(node_at(0, "order"), -1), refused("Metadati gerarchia")},
      {"expanded 0", set(node_at(0, "expanded"), 0), refused("Metadati gerarchia")},
      {"createdAt empty", set(node_at(0, "createdAt"), ""), refused("Metadati gerarchia")},
      {"createdAt not parsed", set(node_at(0, "createdAt"), "ieri"), kAccepted},
      {"updatedAt absent", erase(node_at(0, "updatedAt")), refused("Metadati gerarchia")},
      {"deletedAt absent", erase(node_at(0, "deletedAt")), refused("Metadati gerarchia")},
      {"deletedAt empty", set(node_at(3, "deletedAt"), ""), refused("Metadati gerarchia")},
      {"deletedAt a number", set(node_at(3, "deletedAt"), 1), refused("Metadati gerarchia")},
      {"parentId absent", erase(node_at(2, "parentId")), refused("Metadati gerarchia")},
      {"parentId not an identifier", set(node_at(1, "parentId"), "folder 1"), refused("Metadati gerarchia")},
      {"repeated node id", append(kNodes, tree_node("folder-1", "folder", "Doppia", nullptr)),
       refused("ID gerarchia duplicato")},
  });
}

// A live node needs a live folder as its parent or no parent, while a trashed node may stay under
// a live folder. The reverse, live inside trashed, is refused whether the child is a lesson or a
// folder.
TEST(ValidateNavigation, Forest) {
  // Array order must not matter. In the later-node row folder-1 at index 0 points to folder-c at
  // index 5, which points back; in the deep chain folder-x, folder-y and folder-z each name a
  // parent that is appended after them or already exists, ending at folder-1. The folder-late row
  // needs folder-old to come first, so that a parent already found free of cycles is still tested
  // for being in the trash.
  expect_cases({
      {"folder is its own parent", set(node_at(0, "parentId"), "folder-1"), refused("Gerarchia ciclica")},
      {"two folders in a ring",
       both(append(kNodes, tree_node("folder-a", "folder", "A", "folder-b")),
            append(kNodes, tree_node("folder-b", "folder", "B", "folder-a"))),
       refused("Gerarchia ciclica")},
      {"a ring closed by a later node",
       both(set(node_at(0, "parentId"), "folder-c"), append(kNodes, tree_node("folder-c", "folder", "C", "folder-1"))),
       refused("Gerarchia ciclica")},
      {"parent missing", set(node_at(2, "parentId"), "folder-9"), "Genitore mancante"},
      {"parent is a lesson", set(node_at(2, "parentId"), "lesson-demo"), refused("Genitore non valido")},
      {"live lesson in a trashed folder", set(node_at(2, "parentId"), "folder-old"), refused("Genitore non valido")},
      {"live folder in a trashed folder, met after the trashed one was proven",
       append(kNodes, tree_node("folder-late", "folder", "Tardi", "folder-old")), refused("Genitore non valido")},
      {"trashed lesson in a live folder", set(node_at(4, "parentId"), "folder-1"), kAccepted},
      {"trashed folder in a live folder", set(node_at(3, "parentId"), "folder-1"), kAccepted},
      {"deep chain",
       both(both(append(kNodes, tree_node("folder-x", "folder", "X", "folder-y")),
                 append(kNodes, tree_node("folder-y", "folder", "Y", "folder-z"))),
            append(kNodes, tree_node("folder-z", "folder", "Z", "folder-1"))),
       kAccepted},
  });
}

// The active lesson is tied to its node by the workspace's own id, lesson-demo, and node 1 must be
// a live lesson with the title "Demo". Erasing node 1 breaks nothing else, because no node has it
// as a parent and it has no stored document.
TEST(ValidateNavigation, ActiveLesson) {
  expect_cases({
      {"no node", erase(kNodes + "/1"), "Lezione attiva assente"},
      {"node is a folder", set(node_at(1, "kind"), "folder"), refused("Lezione attiva non valida")},
      {"node in the trash", set(node_at(1, "deletedAt"), kTrashedAt), refused("Lezione attiva non valida")},
      {"node title differs", set(node_at(1, "title"), "Demo 2"), refused("Lezione attiva non valida")},
      {"also among documents", set(kDocs + "/lesson-demo", small_lesson("lesson-demo", "Demo")),
       refused("Lezione attiva non valida")},
  });
}

// Nodes and documents are matched in both directions: a document needs a lesson node with the same
// id and title, and a lesson node other than the active one needs a document, even in the trash.
TEST(ValidateNavigation, LessonDocuments) {
  // Valid as a lesson on its own, so the missing node is the one thing wrong with it.
  Json ghost = small_lesson("lesson-ghost", "Fantasma");
  // Id and title equal those of node 0, so the refusal can come from the node's kind alone.
  Json folder_lesson = small_lesson("folder-1", "Corso");
  // In the key-order row both lessons are broken, and the lesson-old failure, "canvas", is
  // expected although lesson-two is changed first, because "lesson-old" sorts before "lesson-two".
  // A nested navigation is refused for being present, even when null. The version of a stored
  // lesson is not judged, unlike that of the workspace.
  expect_cases({
      {"document without a node", set(kDocs + "/lesson-ghost", ghost), "Lezione senza voce"},
      {"document of a folder", set(kDocs + "/folder-1", folder_lesson), refused("Documento lezione incoerente")},
      {"id differs from key", set(kTwo + "/id", "lesson-three"), refused("Documento lezione incoerente")},
      {"id absent", erase(kTwo + "/id"), refused("Documento lezione incoerente")},
      {"title differs from node", set(kTwo + "/title", "Lezione due"), refused("Documento lezione incoerente")},
      {"document not an object", set(kTwo, "lesson-two"), refused("Documento lezione incoerente")},
      {"nested navigation", set(kTwo + "/navigation", {{"nodes", Json::array()}, {"documents", Json::object()}}),
       refused("Gerarchia annidata non ammessa")},
      {"nested navigation null", set(kTwo + "/navigation", nullptr), refused("Gerarchia annidata non ammessa")},
      {"version ignored: 7", set(kTwo + "/version", 7), kAccepted},
      {"version ignored: absent", erase(kTwo + "/version"), kAccepted},
      {"version ignored: text", set(kTwo + "/version", "uno"), kAccepted},
      {"standalone failure as it stands", set(kTwo + "/blocks/0/width", 10), refused("blocco")},
      {"standalone plain failure as it stands", set(kTwo + "/blocks", Json::object()), "Blocchi non validi"},
      {"standalone rich-text failure", set(kTwo + "/blocks/0/content", doc(p(t("")))), refused("testo")},
      {"documents in key order", both(set(kTwo + "/blocks/0/width", 10), set(kOld + "/showLines", 1)),
       refused("canvas")},
      {"lesson node without a document", erase(kTwo), refused("Contenuto lezione mancante")},
      {"trashed lesson without a document", erase(kOld), refused("Contenuto lezione mancante")},
      {"new lesson node without a document", append(kNodes, tree_node("lesson-new", "lesson", "Nuova", nullptr)),
       refused("Contenuto lezione mancante")},
  });
}

TEST(ValidateNavigation, LinksStayInTheirLesson) {
  // The path leads through block 0, its doc, the first paragraph and that paragraph's second
  // child, which is the anchor after the text "Testo ". With kTwo in front it reaches the same
  // anchor in lesson-two.
  const std::string active_anchor = "/blocks/0/content/content/0/content/1/attrs/bubbleId";
  // Most targets are bubbles that do exist in another lesson, so a lookup over the whole notebook
  // would wrongly accept them. The nested-list row puts the anchor two lists deep, where looking
  // at top-level paragraphs would miss it.
  expect_cases({
      {"inline anchor to another lesson's bubble", set(active_anchor, "lesson-two-bubble"),
       refused("Collegamento fuori dalla lezione")},
      {"inline anchor to no bubble at all", set(active_anchor, "bubble-9"), refused("Collegamento fuori dalla lezione")},
      {"image anchor to another lesson's bubble", set("/images/0/anchors/0/bubbleId", "lesson-old-bubble"),
       refused("Collegamento fuori dalla lezione")},
      {"inline anchor of a document", set(kTwo + active_anchor, "lesson-demo-bubble"),
       refused("Collegamento fuori dalla lezione")},
      {"image anchor of a document", set(kOld + "/images/0/anchors/0/bubbleId", "lesson-two-bubble"),
       refused("Collegamento fuori dalla lezione")},
      {"anchor inside a nested list",
       set("/blocks/0/content", doc(ul(li(p(), ul(li(p(anchor("deep-anchor", "lesson-two-bubble")))))))),
       refused("Collegamento fuori dalla lezione")},
  });
}

TEST(ValidateNavigation, IdentitiesAreUniqueAcrossTheNotebook) {
  // A second bubble in lesson-old whose id is already taken elsewhere.
  const auto extra_bubble = [](const std::string& lesson_path, const std::string& id) {
    // The subscripts refer into a temporary lesson, so the bubble is copied here before that
    // lesson is destroyed. Its content is an empty paragraph, which brings no further ids into
    // play.
    Json bubble = small_lesson("x", "")["bubbles"]["x-bubble"];
    // The id must follow the new map key, or the row would fail the key rule for bubbles before
    // reaching the identity check.
    bubble["id"] = id;
    // An empty lesson_path gives "/bubbles/..." and so adds the bubble to the active lesson.
    return set(lesson_path + "/bubbles/" + id, bubble);
  };
  // Lesson, block, bubble, image and both kinds of anchor ids share one set, so the rows clash
  // across kinds as well as across lessons. Folder ids stay outside it: a folder named
  // lesson-two-block is accepted beside the block of that name.
  expect_cases({
      {"two documents share a bubble id", extra_bubble(kOld, "lesson-two-bubble"),
       refused("Identità oggetto condivisa")},
      {"bubble id equals a block id of its lesson", extra_bubble("", "lesson-demo-block"),
       refused("Identità oggetto condivisa")},
      {"block id equals another lesson's id", set(kTwo + "/blocks/0/id", "lesson-demo"),
       refused("Identità oggetto condivisa")},
      {"inline anchor id equals another lesson's block id",
       set(kTwo + "/blocks/0/content/content/0/content/1/attrs/id", "lesson-old-block"),
       refused("Identità oggetto condivisa")},
      {"image id equals another lesson's bubble id", set(kOld + "/images/0/id", "lesson-demo-bubble"),
       refused("Identità oggetto condivisa")},
      {"image anchor id equals another lesson's inline anchor id",
       set(kOld + "/images/0/anchors/0/id", "lesson-two-anchor"), refused("Identità oggetto condivisa")},
      {"folder ids are not part of the set", append(kNodes, tree_node("lesson-two-block", "folder", "", nullptr)),
       kAccepted},
  });
}

TEST(ValidateNavigation, GeneratedNotebooks) {
  // The shapes run from the defaults through a single bare lesson to a notebook with three folders
  // and twelve lessons.
  const sample::Shape shapes[] = {
      {},
      {.folders = 0, .lessons = 1, .blocks = 1, .bubbles = 0, .images = 0, .trashed_lessons = 0},
      {.folders = 3, .lessons = 12, .blocks = 6, .bubbles = 4, .images = 3, .trashed_lessons = 2},
  };
  for (const sample::Shape& shape : shapes) {
    const Json notebook = sample::notebook(shape);
    EXPECT_EQ(outcome(notebook), kAccepted) << shape.lessons << " lessons";
    // A stored lesson has no navigation of its own, so it must also pass as a standalone document.
    for (const auto& [key, lesson] : notebook["navigation"]["documents"].items()) {
      EXPECT_EQ(outcome(lesson), kAccepted) << key;
    }
  }

  // One change to the realistic notebook is enough to be refused.
  Json notebook = sample::notebook({.folders = 3, .lessons = 12, .blocks = 6, .bubbles = 4, .images = 3});
  // The indices rely on how the sample generator lays out a lesson: the last of six blocks, its
  // second node, that node's fourth child and its first mark, a link. A file address has none of
  // the accepted schemes.
  notebook["navigation"]["documents"]["lesson-0007"]["blocks"][5]["content"]["content"][1]["content"][3]["marks"][0]
          ["attrs"]["href"] = "file:///etc/passwd";
  EXPECT_EQ(outcome(notebook), refused("protocollo link"));
}

// `levels` nested arrays as text: building them as a value and writing it out would itself recurse.
std::string deep_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The accepted row puts both members exactly at 1,000 levels: the workspace object plus 999
// arrays, and the four enclosing levels plus 996 arrays. One more array in the document makes
// 1,001 and is refused.
TEST(ValidateNavigation, MembersNoRuleReadsAreCarriedUpToTheNestingLimit) {
  Json workspace = base_workspace();
  // The three markers stand in for values that are put into the written text later. Each must
  // occur once as a quoted string, since the first match is the one replaced.
  workspace["extra"] = "ACTIVE";
  workspace["navigation"]["documents"]["lesson-two"]["extra"] = "DOCUMENT";
  workspace["navigation"]["documents"]["lesson-old"]["blocks"][0]["extra"] = "BLOCK";
  const std::string pattern = workspace.dump();
  const auto with = [&](const std::string& active, const std::string& document) {
    // A fresh copy for each call keeps the markers in pattern for the next one.
    std::string text = pattern;
    const auto replace = [&](const std::string& marker, const std::string& value) {
      // The quotes belong to the search and to the replaced length, hence size() + 2, so the value
      // lands as raw JSON and not inside a string.
      const std::size_t at = text.find("\"" + marker + "\"");
      EXPECT_NE(at, std::string::npos) << marker;
      // EXPECT_NE does not stop the test, and replace would throw on npos.
      if (at != std::string::npos) text.replace(at, marker.size() + 2, value);
    };
    replace("ACTIVE", active);
    replace("DOCUMENT", document);
    // The raw literal keeps its backslashes, so the JSON parser sees the escapes. The numbers
    // include the largest unsigned and smallest signed 64-bit integers, a negative zero and a very
    // small fraction.
    replace("BLOCK", R"({"n":[1e2,-0.0,18446744073709551615,-9223372036854775808,1.5e-300],"s":"\u0000\u001f\"\\é"})");
    return text;
  };
  // The document member sits four levels down (workspace, navigation, documents, lesson).
  EXPECT_EQ(outcome_of_text(with(deep_arrays(999), deep_arrays(996))), kAccepted);
  const std::string too_deep = std::string("JSON non valido: ") + kJsonTooDeep;
  EXPECT_EQ(outcome_of_text(with(deep_arrays(999), deep_arrays(997))), too_deep);
  // Code that recursed once per level could run out of stack at these depths, so the row also
  // shows that the refusal arrives as an ordinary verdict.
  EXPECT_EQ(outcome_of_text(with(deep_arrays(100'000), deep_arrays(300'000))), too_deep);
}

}  // namespace
}  // namespace velmora::validation
