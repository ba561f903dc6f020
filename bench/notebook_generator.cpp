/*
 * Generates synthetic notebooks for benchmarks from a seed and writes them to disk as archives.
 * One random engine feeds the words, identifiers, timestamps and lesson structure, so the order of
 * calls is part of the result: an extra draw changes everything generated after it. Images come
 * first, then folders, then lessons, because each step refers to the identifiers of the one
 * before. Writing puts a first group of lessons into a creation document and sends the rest
 * through incremental patches. An encrypted variant is made by converting a finished plain
 * archive.
 */
#include "notebook_generator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "assets/assets.h"
#include "backend/open_archive.h"
#include "bench_images.h"
#include "incremental/save_patch.h"
#include "incremental/session.h"

namespace velmora::bench {
namespace {

constexpr int kLessonsPerFolder = 20;
// Together with the lessons per folder this fixes the tree: 2000 lessons need 100 folders in 20
// courses. The index arithmetic in generate() relies on a full course taking one more slot than
// this.
constexpr int kFoldersPerCourse = 5;
// Must stay at least 3, because lesson() refers to bubbles 0, 1 and 2 by index.
constexpr int kBubblesPerLesson = 3;
// A workspace document may hold 10,000,000 bytes; the creation document stays well below.
constexpr std::size_t kCreationBudget = 8'500'000;

// Words of study notes. The common ones recur everywhere, the made-up ones are rare, so one
// prefix finds hundreds of entries and three prefixes together find a handful.
constexpr std::array kCommonWords = {
    "lezione",    "appunti",     "esercizio", "teorema",     "dimostrazione", "definizione", "esempio",
    "funzione",   "derivata",    "integrale", "limite",      "serie",         "matrice",     "vettore",
    "spazio",     "equazione",   "soluzione", "problema",    "metodo",        "analisi",     "geometria",
    "algebra",    "statistica",  "probabilità", "variabile", "costante",      "grafico",     "tabella",
    "storia",     "rivoluzione", "impero",    "guerra",      "trattato",      "secolo",      "città",
    "filosofia",  "ragione",     "coscienza", "linguaggio",  "letteratura",   "poesia",      "romanzo",
    "autore",     "capitolo",    "paragrafo", "riassunto",   "domanda",       "risposta",    "verifica",
    "chimica",    "molecola",    "reazione",  "energia",     "forza",         "velocità",    "massa",
    "biologia",   "cellula",     "proteina",  "genetica",    "evoluzione",    "ambiente",    "sistema",
    "economia",   "mercato",     "prezzo",    "domanda",     "offerta",       "moneta",      "crescita",
    "diritto",    "costituzione", "legge",    "contratto",   "persona",       "società",     "stato",
    "importante", "ricordare",   "perché",    "quindi",      "inoltre",       "infatti",     "mentre",
    "prima",      "dopo",        "sempre",    "spesso",      "ogni",          "nessuno",     "molto",
    "il",         "la",          "di",        "che",         "e",             "un",          "per",
    "con",        "non",         "una",       "nel",         "del",           "della",       "si",
    "sono",       "come",        "anche",     "più",         "tra",           "questo",      "quando"};
constexpr std::array kSyllables = {"ba", "ce", "di", "fo", "gu", "la", "me", "ni", "po", "ru", "sa", "te",
                                   "vi", "zo", "tra", "pre", "con", "stra", "gli", "sco", "ver", "man",
                                   "tor", "len", "qua", "rio", "zia", "mon", "pel", "dur"};

// Draws words from a vocabulary that is filled once and then left alone, so references returned by
// word() stay valid as long as the object. It borrows the engine, which must outlive it.
class Words {
 public:
  explicit Words(std::mt19937_64& random) : random_(random) {
    for (const char* word : kCommonWords) vocabulary_.emplace_back(word);
    // Made-up words: two to four syllables, enough of them that rare terms stay rare.
    std::uniform_int_distribution<std::size_t> syllable(0, kSyllables.size() - 1);
    std::uniform_int_distribution<int> length(2, 4);
    // The common words count towards the 4000, and they sit at the front, where word() picks most
    // often. Made-up words are not checked for duplicates.
    while (vocabulary_.size() < 4000) {
      std::string word;
      for (int n = length(random_); n > 0; --n) word += kSyllables[syllable(random_)];
      vocabulary_.push_back(std::move(word));
    }
  }

  // Skewed towards the front of the vocabulary, as words in real text are.
  const std::string& word() {
    const double u = std::uniform_real_distribution<double>(0, 1)(random_);
    // Cubing pulls the index towards zero: u = 0.5 gives 0.125 * 4000 = 500, not 2000. The very
    // first word alone takes about 6% of the draws, since that needs only u below 0.063.
    const auto index = static_cast<std::size_t>(std::pow(u, 3.0) * static_cast<double>(vocabulary_.size()));
    // The clamp keeps the index in range should rounding ever make u reach 1.
    return vocabulary_[std::min(index, vocabulary_.size() - 1)];
  }

  std::string sentence(int min_words, int max_words) {
    std::string out;
    for (int n = std::uniform_int_distribution<int>(min_words, max_words)(random_); n > 0; --n) {
      if (!out.empty()) out += ' ';
      out += word();
    }
    // Only a first byte from a to z is raised, so a word starting with a multi-byte UTF-8 letter
    // would pass through intact.
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out + '.';
  }

  // A sentence of exactly the given number of words, with its closing full stop removed.
  std::string title(int words) {
    std::string out = sentence(words, words);
    out.pop_back();
    return out;
  }

 private:
  std::mt19937_64& random_;
  std::vector<std::string> vocabulary_;
};

// Produces the JSON pieces of a notebook from one seeded engine. random_ must stay declared before
// words_, whose constructor already draws from it. A copy would still have its words bound to the
// engine of the original, so use one instance in place.
class Builder {
 public:
  explicit Builder(std::uint64_t seed) : random_(seed), words_(random_) {}

  // Editor identifiers are random UUIDs.
  std::string uuid() {
    const std::uint64_t a = random_();
    const std::uint64_t b = random_();
    char out[37];
    // The literal 4 marks version 4, and 0x8000 over fourteen random bits makes the fourth group
    // start with 8, 9, a or b, the standard variant. The text is 36 characters plus the
    // terminator, which fills the buffer exactly.
    std::snprintf(out, sizeof out, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(b & 0xffffffffffffULL));
    return out;
  }

  std::string timestamp() {
    // Stopping at day 28 keeps the date valid in every month.
    const int day = std::uniform_int_distribution<int>(1, 28)(random_);
    const int month = std::uniform_int_distribution<int>(1, 12)(random_);
    char out[32];
    std::snprintf(out, sizeof out, "2026-%02d-%02dT%02d:%02d:00.000Z", month, day,
                  std::uniform_int_distribution<int>(8, 20)(random_), std::uniform_int_distribution<int>(0, 59)(random_));
    return out;
  }

  // Makes one entry of the navigation tree. Courses and folders share the kind "folder"; a course
  // is told apart by its null parent. Both timestamps come from a single draw, so a node never
  // appears updated before it was created.
  Json node(const std::string& id, const char* kind, const std::string& title, const Json& parent, int order) {
    const std::string created = timestamp();
    return Json{{"id", id},           {"parentId", parent},      {"kind", kind},
                {"title", title},     {"order", order},          {"createdAt", created},
                {"updatedAt", created}, {"expanded", std::string(kind) == "folder"}, {"deletedAt", nullptr}};
  }

  // A run of text, sometimes bold or italic.
  Json text_run() {
    Json run{{"type", "text"}, {"text", words_.sentence(4, 14)}};
    // One draw decides both styles: 0 is bold, 1 is italic and 2 to 9 are plain, so a run never
    // carries two marks.
    const int style = std::uniform_int_distribution<int>(0, 9)(random_);
    if (style == 0) run["marks"] = Json::array({Json{{"type", "bold"}}});
    if (style == 1) run["marks"] = Json::array({Json{{"type", "italic"}}});
    return run;
  }

  // One or two text runs, the second in about a third of the cases. A given anchor is placed
  // inline after them and followed by more text, so it never ends the paragraph.
  Json paragraph(const Json* anchor = nullptr) {
    Json content = Json::array({text_run()});
    if (std::uniform_int_distribution<int>(0, 2)(random_) == 0) {
      // The first run ends in a full stop, so the space has to be added here or the next sentence
      // would touch it.
      content.back()["text"].get_ref<std::string&>().push_back(' ');
      content.push_back(text_run());
    }
    if (anchor != nullptr) {
      content.push_back(*anchor);
      // The leading space separates the tail from the anchor before it.
      std::string tail(1, ' ');
      tail += words_.sentence(3, 8);
      content.push_back(Json{{"type", "text"}, {"text", std::move(tail)}});
    }
    return Json{{"type", "paragraph"}, {"content", std::move(content)}};
  }

  // The index decides the structure: block 0 opens with a heading, blocks 4, 9, 14 and so on hold
  // a bullet list, and the others hold paragraphs. A null anchor means the block links to no
  // bubble.
  Json rich_block(int index, const Json* anchor) {
    Json content = Json::array();
    if (index == 0) {
      content.push_back(Json{{"type", "heading"},
                             {"attrs", Json{{"level", 2}}},
                             {"content", Json::array({Json{{"type", "text"}, {"text", words_.title(3)}}})}});
    }
    if (index % 5 == 4) {
      Json items = Json::array();
      for (int n = std::uniform_int_distribution<int>(2, 4)(random_); n > 0; --n) {
        items.push_back(Json{{"type", "listItem"}, {"content", Json::array({paragraph()})}});
      }
      content.push_back(Json{{"type", "bulletList"}, {"content", std::move(items)}});
    } else {
      content.push_back(paragraph(anchor));
      if (std::uniform_int_distribution<int>(0, 3)(random_) == 0) content.push_back(paragraph());
    }
    // List items are built without an anchor, so a list block gets an extra paragraph to carry it.
    // In a lesson of 50 blocks without an image this happens at block 49.
    if (index % 5 == 4 && anchor != nullptr) content.push_back(paragraph(anchor));
    return Json{{"type", "doc"}, {"content", std::move(content)}};
  }

  // Builds a whole lesson document. The bubbles are made first because the anchors inside the
  // blocks need their identifiers. A null image_hash means a lesson without an image.
  Json lesson(const std::string& id, const std::string& title, int blocks, const std::string* image_hash) {
    Json bubble_ids = Json::array();
    Json bubbles = Json::object();
    for (int b = 0; b < kBubblesPerLesson; ++b) {
      const std::string bubble = uuid();
      bubble_ids.push_back(bubble);
      bubbles[bubble] = Json{{"id", bubble},
                             {"title", words_.title(2)},
                             {"position", Json{{"x", 1400}, {"y", 260 * b}}},
                             {"width", 300},
                             {"height", 200},
                             {"open", b == 0},
                             {"content", Json{{"type", "doc"}, {"content", Json::array({paragraph()})}}}};
    }
    // Inline anchors from the first block and one in the middle; the last bubble belongs to the
    // image when there is one, else to a third block.
    const int middle = blocks / 2;
    // With an image, -1 matches no block and bubble 2 stays free for the image. Otherwise 50
    // blocks put the anchors at 0, 25 and 49.
    const int third = image_hash != nullptr ? -1 : blocks - 1;
    Json list = Json::array();
    for (int i = 0; i < blocks; ++i) {
      int bubble = -1;
      if (i == 0) bubble = 0;
      if (i == middle && i != 0) bubble = 1;
      // In very short lessons these positions coincide, and the lower bubble wins: a single block
      // anchors only bubble 0, and two blocks anchor bubbles 0 and 1.
      if (i == third && i != 0 && i != middle) bubble = 2;
      const Json anchor = bubble < 0 ? Json()
                                     : Json{{"type", "inlineAnchor"},
                                            {"attrs", Json{{"id", uuid()}, {"bubbleId", bubble_ids[bubble]}}}};
      // Blocks fill a grid of three columns, row by row: block 4 lands in column 1 of row 1, at x
      // 440 and y 320. That leaves the bubbles, at x 1400, to the right of the blocks.
      list.push_back(Json{{"id", uuid()},
                          {"title", i % 7 == 0 ? words_.title(2) : ""},
                          {"position", Json{{"x", (i % 3) * 440}, {"y", (i / 3) * 320}}},
                          {"width", 400},
                          {"content", rich_block(i, bubble < 0 ? nullptr : &anchor)}});
    }
    Json out{{"version", 1},
             {"id", id},
             {"title", title},
             {"blocks", std::move(list)},
             {"bubbles", std::move(bubbles)},
             {"viewport", Json{{"x", 0}, {"y", 0}, {"zoom", 1}}},
             {"showLines", true}};
    // The images key exists only in lessons that have one. Its anchor is then the sole link to
    // bubble 2.
    if (image_hash != nullptr) {
      out["images"] = Json::array({Json{{"id", uuid()},
                                        {"assetId", *image_hash},
                                        {"position", Json{{"x", 900}, {"y", 40}}},
                                        {"width", 320},
                                        {"layer", 0},
                                        {"anchors", Json::array({Json{{"id", uuid()},
                                                                      {"bubbleId", bubble_ids[2]},
                                                                      {"x", 0.25},
                                                                      {"y", 0.5}}})}}});
    }
    return out;
  }

  // Direct draws advance the same stream as the other members, so they shift everything built
  // afterwards.
  std::mt19937_64& random() { return random_; }
  Words& words() { return words_; }

 private:
  std::mt19937_64 random_;
  Words words_;
};

// Collects text depth first, in document order, looking only at "text" and "content"; attributes
// are ignored. The space after each run keeps words of neighbouring runs apart, at the price of a
// trailing one and some doubles.
void plain_text(const Json& node, std::string& out) {
  if (!node.is_object()) return;
  if (const auto text = node.find("text"); text != node.end() && text->is_string()) {
    out += text->get_ref<const std::string&>();
    out += ' ';
  }
  if (const auto content = node.find("content"); content != node.end() && content->is_array()) {
    for (const Json& child : *content) plain_text(child, out);
  }
}

}  // namespace

// The list is built on the first call and lives until the program ends, so callers may keep
// references to its entries.
const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all{
      {"small", 10, 500, 5},
      {"medium", 300, 15000, 50},
      {"large", 2000, 100000, 300},
  };
  return all;
}

// Describes the tree with all folders but only the first lesson_count lessons, so a partly written
// archive never names a lesson that has not been sent. A count above the total is clamped. The
// documents object stays empty for the caller to fill, and the notebook needs at least one lesson
// for its id.
Json Notebook::metadata(std::size_t lesson_count) const {
  Json nodes = Json::array();
  for (const Json& folder : folders) nodes.push_back(folder);
  for (std::size_t i = 0; i < lesson_count && i < lesson_nodes.size(); ++i) nodes.push_back(lesson_nodes[i]);
  return Json{{"format", 2},
              {"archiveId", archive_id},
              {"id", lessons.front().at("id")},
              {"assets", assets},
              {"navigation", Json{{"nodes", std::move(nodes)}, {"documents", Json::object()}}}};
}

// The three stages must keep their order, both for the identifiers they pass on and for the shared
// stream of draws. A failing image step returns its error and no notebook.
Result<Notebook> generate(const Shape& shape, std::uint64_t seed) {
  Builder builder(seed);
  Notebook notebook;
  notebook.archive_id = "bench-" + shape.name + "-" + builder.uuid().substr(0, 8);

  // Images first: the lessons name them by hash.
  std::vector<std::string> hashes;
  for (int i = 0; i < shape.images; ++i) {
    // Heights range from 248 to 264.
    const auto height = static_cast<std::uint32_t>(248 + builder.random()() % 17);
    // The image seed depends on the notebook seed and the index, not on the builder, so each image
    // gets its own pixels.
    VL_ASSIGN_OR_RETURN(std::string bytes, noisy_png(256, height, seed * 1000003 + static_cast<std::uint64_t>(i)));
    VL_ASSIGN_OR_RETURN(const assets::AssetMeta meta, assets::inspect(bytes));
    notebook.assets[meta.id] = meta.to_json();
    hashes.push_back(meta.id);
    // Images are stored under the id computed from their bytes, the same id the lessons and the
    // asset list use.
    notebook.images.emplace(meta.id, std::move(bytes));
  }

  // Courses hold folders, folders hold lessons.
  const int folders = (shape.lessons + kLessonsPerFolder - 1) / kLessonsPerFolder;
  for (int f = 0; f < folders; ++f) {
    // Each course is pushed right before its own folders, which gives the layout course, five
    // folders, course, five folders. Lookups by index below depend on it, so nothing else may be
    // inserted into this list.
    if (f % kFoldersPerCourse == 0) {
      const std::string course = builder.uuid();
      notebook.folders.push_back(builder.node(course, "folder", "Corso di " + builder.words().title(1),
                                              nullptr, f / kFoldersPerCourse));
    }
    const std::string folder = builder.uuid();
    // A course recurs every six entries: folder 7 belongs to course 1, found at index 6.
    const std::string course = notebook.folders[static_cast<std::size_t>(f / kFoldersPerCourse) *
                                                (kFoldersPerCourse + 1)]
                                   .at("id");
    notebook.folders.push_back(builder.node(folder, "folder", builder.words().title(2), course, f % kFoldersPerCourse));
  }

  // Integer division drops the remainder, so the total can fall short of the shape: 500 blocks
  // over 10 lessons give 50 each, while 505 would give the same. Both lower bounds are 1, which
  // avoids a division by zero and a lesson without blocks.
  const int per_lesson = std::max(1, shape.blocks / std::max(1, shape.lessons));
  for (int i = 0; i < shape.lessons; ++i) {
    const std::string id = builder.uuid();
    // Numbering restarts in each folder, so lesson 20 is again called number 1.
    const std::string title = "Lezione " + std::to_string(i % kLessonsPerFolder + 1) + ": " + builder.words().title(3);
    // The added 1 skips the course entry itself. Lesson 130 falls in folder 6, the second one of
    // course 1, hence index 1 * 6 + 1 + 1 = 8.
    const std::string folder = notebook.folders[static_cast<std::size_t>(i / kLessonsPerFolder / kFoldersPerCourse) *
                                                    (kFoldersPerCourse + 1) +
                                                1 + static_cast<std::size_t>(i / kLessonsPerFolder % kFoldersPerCourse)]
                                   .at("id");
    notebook.lesson_nodes.push_back(builder.node(id, "lesson", title, folder, i % kLessonsPerFolder));
    // Images spread evenly over the lessons, one per chosen lesson.
    const std::string* image = nullptr;
    if (shape.images > 0) {
      // A lesson gets an image when the scaled position crosses a whole number. With 5 images and
      // 10 lessons, lesson 0 goes from 0 to 0 and gets none, lesson 1 goes from 0 to 1 and gets
      // image 0. Up to one image per lesson, each is used exactly once; beyond that some stay in
      // the asset list only.
      const long long slot = static_cast<long long>(i) * shape.images / shape.lessons;
      const long long next = static_cast<long long>(i + 1) * shape.images / shape.lessons;
      if (next > slot || shape.images >= shape.lessons) image = &hashes[static_cast<std::size_t>(slot)];
    }
    notebook.lessons.push_back(builder.lesson(id, title, per_lesson, image));
  }
  return notebook;
}

// Gives the searchable words of a block's content; the block title is left out, and a block
// without content yields an empty string.
std::string block_text(const Json& block) {
  std::string out;
  if (const auto content = block.find("content"); content != block.end()) plain_text(*content, out);
  return out;
}

// Needs at least one lesson, lessons and lesson_nodes in the same order, and a callable progress.
// Lessons go in strictly by index, so a single counter tells what is already stored. An error
// returns at once and leaves whatever exists at the path.
Status write_archive(const Notebook& notebook, const std::string& path,
                     const std::function<void(const std::string&)>& progress) {
  // 1. The creation document: the selected lesson at the top, as many others as fit.
  Json document = notebook.lessons.front();
  document["archiveId"] = notebook.archive_id;
  document["assets"] = notebook.assets;
  Json documents = Json::object();
  // The asset list is counted in both parts, so the estimate errs on the high side.
  std::size_t size = document.dump().size() + notebook.metadata(1).dump().size();
  std::size_t included = 1;
  // The last lessons always arrive through a patch, so even the small notebook takes both paths.
  const std::size_t created_at_most = std::max<std::size_t>(1, notebook.lessons.size() - std::min<std::size_t>(
                                                                   notebook.lessons.size(), incremental::kMaxPatchDocuments));
  // At four documents per patch, ten lessons let at most six in here. A lone lesson raises the
  // limit to 1 and needs no patch.
  while (included < created_at_most) {
    // The extra 64 bytes cover the identifier repeated as a key, with its quotes and separators.
    const std::size_t next = notebook.lessons[included].dump().size() + notebook.lesson_nodes[included].dump().size() + 64;
    // Stopping, rather than trying a smaller later lesson, keeps the included ones an unbroken run
    // from index 0.
    if (size + next > kCreationBudget) break;
    size += next;
    documents[notebook.lessons[included].at("id").get<std::string>()] = notebook.lessons[included];
    ++included;
  }
  document["navigation"] = Json{{"nodes", notebook.metadata(included).at("navigation").at("nodes")},
                                {"documents", std::move(documents)}};
  // The creation document lists all images, even those of lessons that arrive by patch, so the
  // reader must be able to serve any of them.
  const archive::AssetReader read_asset = [&notebook](const std::string& hash) -> Result<std::string> {
    const auto found = notebook.images.find(hash);
    if (found == notebook.images.end()) return Error::message("immagine " + hash + " assente dal generatore");
    return found->second;
  };
  progress("creating the archive with " + std::to_string(included) + " lessons and " +
           std::to_string(notebook.images.size()) + " images (" + std::to_string(size / 1000) + " kB document)");
  {
    // Created as a snapshot archive, then upgraded as the session backend upgrades it.
    VL_ASSIGN_OR_RETURN(backend::OpenArchive created,
                        backend::create_archive(path, document.dump(), read_asset, nullptr));
    // The scope closes right after this, so the handle is gone before the same path is opened
    // again for the patches.
    VL_RETURN_IF_ERROR(created.into_incremental());
  }
  if (included == notebook.lessons.size()) return {};

  // 2. The other lessons, four per patch with the tree that names them. No checkpoint copy is
  // written: this is generation, not a measured save.
  progress("adding " + std::to_string(notebook.lessons.size() - included) + " lessons through save_patch");
  // Both callbacks only return an error, so if opening ever calls one, generation fails instead of
  // going on with an archive of the wrong kind.
  const incremental::SnapshotOpener refuse_snapshot = [](const std::string&, const archive::Password*)
      -> Result<incremental::OpenedArchive> { return Error::message("archivio generato non incrementale"); };
  const incremental::SafetyCopier refuse_copy = [](const archive::Connection&, const std::string&) -> Status {
    return Error::message("archivio generato non incrementale");
  };
  VL_ASSIGN_OR_RETURN(incremental::OpenedArchive opened,
                      incremental::open_incremental_key(path, nullptr, refuse_snapshot, refuse_copy));
  const incremental::ArchiveHooks hooks{};
  while (included < notebook.lessons.size()) {
    // The last batch may be shorter than the limit.
    const std::size_t end = std::min(notebook.lessons.size(), included + incremental::kMaxPatchDocuments);
    Json batch = Json::array();
    for (std::size_t i = included; i < end; ++i) batch.push_back(notebook.lessons[i]);
    // The tree runs up to end, so it names the lessons of this batch together with those already
    // stored.
    const std::string patch = Json{{"metadata", notebook.metadata(end)}, {"documents", std::move(batch)}}.dump();
    // The revision is read from opened.state on every pass, never counted locally, so it follows
    // the state left by the previous patch.
    VL_RETURN_IF_ERROR(incremental::save_patch(opened.db, opened.state, hooks, patch, opened.state.session,
                                               opened.state.revision + 1));
    included = end;
  }
  return {};
}

// The source is opened without a password, so it must be a plain archive. If opening fails, the
// conversion is never started.
Status write_encrypted_copy(const std::string& source, const std::string& destination,
                            const archive::SharedPassword& password) {
  VL_ASSIGN_OR_RETURN(const backend::OpenArchive plain, backend::OpenArchive::open(source, nullptr));
  return plain.convert(destination, password);
}

}  // namespace velmora::bench
