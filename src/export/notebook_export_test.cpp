/*
 * Runs export_markdown end to end against a temporary directory and checks both the returned
 * Result and the files on disk. SetUp fills a notebook with images, tree nodes and lesson
 * documents, run() hands its reader to the exporter, and tree() turns a directory into a set of
 * names that can be compared whole. Refused, cancelled and failed exports are checked against that
 * set too, because they must leave the directory as it was. One case pipes the result through the
 * cmark-gfm program, which must be installed for it to pass.
 */
#include "export/notebook_export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>

#include "export/export_fixture.h"

namespace velmora::notebook_export {
namespace {

using namespace testing;  // NOLINT: the fixture builders
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Scienze/ (folder)           with Fotosintesi (lesson: anchors, a canvas image with points)
//   Piante/ (subfolder)       with two lessons titled "Radici" and "radici"
// Storia: 1/2 (lesson)        a title with a slash
// Cestino/ (folder, trashed)  with a lesson inside, and a trashed lesson at the top
// images (lesson)             a lesson named like the images folder
struct ExportTest : ::testing::Test {
  TempDir dir;
  Notebook book;
  std::string png_hash, jpeg_hash;

  // The images go in first: the lesson documents below refer to them by the hashes that add_image
  // returns.
  void SetUp() override {
    png_hash = book.add_image(png(), "image/png");
    jpeg_hash = book.add_image(jpeg(), "image/jpeg");
    // Five lessons (l1, l2, l3, l4, l7) and two folders (f1, f2) are live, the counts that the
    // cases below expect. The fourth argument is the parent's id, and the last one, where given,
    // marks the node as trashed.
    book.nodes = Json::array({
        tree_node("f1", "folder", "Scienze", nullptr, 0),
        tree_node("f2", "folder", "Piante", "f1", 1),
        tree_node("l1", "lesson", "Fotosintesi", "f1", 0),
        tree_node("l2", "lesson", "Radici", "f2", 0),
        tree_node("l3", "lesson", "radici", "f2", 1),
        tree_node("l4", "lesson", "Storia: 1/2", nullptr, 1),
        tree_node("f3", "folder", "Cestino", nullptr, 2, "2026-01-01T00:00:00.000Z"),
        tree_node("l5", "lesson", "Nel cestino", "f3", 0, "2026-01-01T00:00:00.000Z"),
        tree_node("l6", "lesson", "Buttata", nullptr, 3, "2026-01-01T00:00:00.000Z"),
        tree_node("l7", "lesson", "images", nullptr, 4),
    });
    // Bubble b2 is linked from this image's point p1, while b1 is linked from the text anchor a1,
    // so Fotosintesi covers both ways to reach a bubble.
    const Json image = {{"id", "i1"}, {"assetId", png_hash}, {"position", at(0, 300)}, {"width", 200}, {"layer", 0},
                        {"anchors", {{{"id", "p1"}, {"bubbleId", "b2"}, {"x", 0.5}, {"y", 0.5}}}}};
    book.lessons["l1"] = lesson(
        "l1", "Fotosintesi", {card("c1", "Luce", 0, 0, {para({text("La clorofilla"), anchor("a1", "b1")})})},
        {bubble("b1", "Clorofilla", {para({text("pigmento verde")}),
                                     node("managedImage", {}, {{"assetId", jpeg_hash}, {"width", 100}})}),
         bubble("b2", "Foglia", {para({text("punto sulla foglia")})})},
        {image});
    // Shows the same PNG as l1 but from one folder deeper, so the image must be stored once and
    // linked by two different relative paths.
    book.lessons["l2"] = lesson("l2", "Radici", {card("c2", "", 0, 0, {para({text("radici primarie")})})}, {},
                                {{{"id", "i2"}, {"assetId", png_hash}, {"position", at(0, 0)}, {"width", 100},
                                  {"layer", 0}, {"anchors", Json::array()}}});
    book.lessons["l3"] = lesson("l3", "radici", {card("c3", "", 0, 0, {para({text("radici secondarie")})})});
    book.lessons["l4"] = lesson("l4", "Storia: 1/2", {card("c4", "", 0, 0, {para({text("Roma *antica*")})})});
    // The trashed lessons have documents as well, so an exporter that failed to skip them would
    // write them and raise the read count instead of stopping at a missing document.
    book.lessons["l5"] = lesson("l5", "Nel cestino", {card("c5", "", 0, 0, {para({text("segreto buttato")})})});
    book.lessons["l6"] = lesson("l6", "Buttata", {card("c6", "", 0, 0, {para({text("altro buttato")})})});
    book.lessons["l7"] = lesson("l7", "images", {card("c7", "", 0, 0, {para({text("omonima")})})});
  }

  // A null progress becomes a callback that returns true, since returning false would cancel the
  // export.
  Result<Summary> run(const std::string& destination, Progress progress = nullptr, Options options = {}) {
    if (!progress) progress = [](std::size_t, std::size_t) { return true; };
    return export_markdown(book.reader(), destination, options, progress);
  }

  // Paths are relative to `root`, and directories end in "/", so a file and a directory of the
  // same name compare as different entries.
  static std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      entries.insert(fs::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
    }
    return entries;
  }
};

TEST_F(ExportTest, WritesTheTreeWithSafeNumberedNamesAndLeavesTheTrashOut) {
  auto summary = run(dir.file("Quaderno"));
  ASSERT_TRUE(summary.ok()) << summary.error().text();
  // The reported path has its parent resolved, so the expected one goes through fs::canonical too;
  // otherwise the case would fail where the temporary directory is reached through a symbolic
  // link.
  EXPECT_EQ(summary->path, fs::canonical(dir.path()).string() + "/Quaderno");
  EXPECT_EQ(summary->lessons, 5u);
  EXPECT_EQ(summary->folders, 2u);
  // Three references in the lessons, but two distinct hashes.
  EXPECT_EQ(summary->images, 2u);

  // "radici" differs from "Radici" in case alone and still gets " (2)", so the two would not clash
  // on a case-insensitive file system. The ":" and "/" of "Storia: 1/2" each become "_", and
  // images.md can stand beside images/ thanks to its suffix.
  const std::set<std::string> expected = {
      "Scienze/",
      "Scienze/Fotosintesi.md",
      "Scienze/Piante/",
      "Scienze/Piante/Radici.md",
      "Scienze/Piante/radici (2).md",
      "Storia_ 1_2.md",
      "images.md",
      "images/",
      "images/" + png_hash + ".png",
      "images/" + jpeg_hash + ".jpg",
  };
  EXPECT_EQ(tree(dir.path() / "Quaderno"), expected);
  // Ten entries inside plus "Quaderno/" itself make 11; a leftover staging directory would add at
  // least one more.
  EXPECT_EQ(tree(dir.path()).size(), expected.size() + 1) << "no staging directory stays beside the export";
  EXPECT_EQ(book.lesson_reads, 5) << "lessons in the trash are never read";
}

TEST_F(ExportTest, ImagesAreByteIdenticalAndEveryLinkResolves) {
  ASSERT_TRUE(run(dir.file("Quaderno")).ok());
  const fs::path root = dir.path() / "Quaderno";
  EXPECT_EQ(read_file(root / "images" / (png_hash + ".png")), png());
  EXPECT_EQ(read_file(root / "images" / (jpeg_hash + ".jpg")), jpeg());

  // Group 1 is the link target up to the first ")", which is enough because the image names are a
  // hash and an extension.
  const std::regex image_link(R"(!\[[^\]]*\]\(([^)]+)\))");
  int links = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".md") continue;
    // Kept in a named variable because the regex iterator points into this string for the whole
    // loop.
    const std::string md = read_file(entry.path());
    for (auto it = std::sregex_iterator(md.begin(), md.end(), image_link); it != std::sregex_iterator(); ++it) {
      // Resolved from the lesson's own directory, as a Markdown viewer does.
      const fs::path target = entry.path().parent_path() / (*it)[1].str();
      EXPECT_TRUE(fs::is_regular_file(target)) << entry.path() << " -> " << (*it)[1].str();
      ++links;
    }
  }
  // Without an exact count the loop above would also pass if no link matched at all.
  EXPECT_EQ(links, 3);  // the canvas image twice, the bubble's image once
  EXPECT_THAT(read_file(root / "Scienze/Piante/Radici.md"), HasSubstr("](../../images/" + png_hash + ".png)"));
}

TEST_F(ExportTest, AStockRendererShowsEveryText) {
  ASSERT_TRUE(run(dir.file("Quaderno")).ok());
  const fs::path root = dir.path() / "Quaderno";
  // The quotes keep the space in "Storia_ 1_2.md" from splitting the argument, and 2>&1 puts the
  // shell's or the program's own error message into the text that a failed check prints.
  const std::string command = "cmark-gfm -e footnotes '" + (root / "Scienze/Fotosintesi.md").string() + "' '" +
                              (root / "Storia_ 1_2.md").string() + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
  ASSERT_TRUE(pipe);
  std::string html;
  char buffer[4096];
  while (const size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) html.append(buffer, n);
  // The heading keeps the title's ":" and "/", which the file name lost. "Roma *antica*" must come
  // out with its asterisks: unescaped in the Markdown, they would turn into emphasis.
  for (const char* expected : {"<h1>Fotosintesi</h1>", "<h2>Luce</h2>", "La clorofilla", "Clorofilla",
                               "pigmento verde", "Foglia", "punto sulla foglia", "<h1>Storia: 1/2</h1>",
                               "Roma *antica*", "class=\"footnotes\""}) {
    EXPECT_THAT(html, HasSubstr(expected));
  }
}

TEST_F(ExportTest, NeverReplacesOrWritesIntoAnExistingName) {
  fs::create_directory(dir.path() / "Esistente");
  std::ofstream(dir.path() / "Esistente" / "mio.txt") << "mio";
  std::ofstream(dir.path() / "file") << "file";
  // The link dangles, since "altrove" is never created. A check that follows links would take the
  // name as free.
  fs::create_symlink(dir.path() / "altrove", dir.path() / "link");
  for (const char* name : {"Esistente", "file", "link"}) {
    auto result = run(dir.file(name));
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error().text(), kDestinationExists);
  }
  EXPECT_EQ(tree(dir.path() / "Esistente"), std::set<std::string>{"mio.txt"});
  EXPECT_EQ(read_file(dir.path() / "file"), "file");
  // Nothing was written through the dangling link either.
  EXPECT_FALSE(fs::exists(dir.path() / "altrove"));
}

TEST_F(ExportTest, RefusesBadDestinationsBeforeWriting) {
  fs::create_directory(dir.path() / "dati");
  Options options;
  options.forbidden_roots = {dir.file("dati")};
  // The parent has to resolve before the forbidden roots matter: "dati/Quaderno" is refused as
  // forbidden, but "dati/sotto/Quaderno", whose parent is missing, reports the destination folder
  // instead.
  const struct {
    std::string destination;
    std::string error;
  } cases[] = {
      {"relativo/Quaderno", kInvalidPath},
      {"", kInvalidPath},
      {dir.file("dati/.."), kInvalidPath},
      {dir.file("dati/Quaderno"), kForbiddenDestination},
      {dir.file("dati/sotto/Quaderno"), "Esportazione non completata: Cartella di destinazione"},
      {dir.file("manca/Quaderno"), "Esportazione non completata: Cartella di destinazione"},
  };
  for (const auto& c : cases) {
    auto result = run(c.destination, nullptr, options);
    ASSERT_FALSE(result.ok()) << c.destination;
    EXPECT_THAT(result.error().text(), HasSubstr(c.error)) << c.destination;
  }
  EXPECT_EQ(tree(dir.path()), std::set<std::string>{"dati/"});
}

TEST_F(ExportTest, CancelOrFailureLeavesNothingBehind) {
  std::vector<std::size_t> seen;
  auto cancelled = run(dir.file("Quaderno"), [&](std::size_t done, std::size_t total) {
    EXPECT_EQ(total, 5u);
    seen.push_back(done);
    // Says no at the call with done = 2, when two of the five lessons are finished, so the cancel
    // comes in the middle of the work. The check on seen.back() shows that no later count was
    // reported.
    return done < 2;
  });
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().text(), kCancelled);
  EXPECT_EQ(seen.back(), 2u);
  EXPECT_TRUE(tree(dir.path()).empty());

  book.failing_lesson = "l3";
  // Uses the same destination name again, which works just because the cancelled run left nothing
  // there; a leftover would give kDestinationExists.
  auto failed = run(dir.file("Quaderno"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(),
            "Esportazione non completata: lezione «radici» non leggibile: Checksum documento lezione non valido; fonte "
            "conservata");
  EXPECT_TRUE(tree(dir.path()).empty());

  // The lesson must be readable again, or this run would stop there and not at the missing image.
  book.failing_lesson.clear();
  book.images.erase(jpeg_hash);
  auto missing = run(dir.file("Quaderno"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "Esportazione non completata: immagine " + jpeg_hash + " non leggibile: Asset mancante");
  EXPECT_TRUE(tree(dir.path()).empty());
}

TEST_F(ExportTest, ProgressCountsLessonsToTheEnd) {
  std::vector<std::size_t> seen;
  ASSERT_TRUE(run(dir.file("Quaderno"), [&](std::size_t done, std::size_t) {
                seen.push_back(done);
                return true;
              }).ok());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 0u);
  EXPECT_EQ(seen.back(), 5u);
  // is_sorted accepts equal neighbours, so a repeated count passes but a falling one does not.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

}  // namespace
}  // namespace velmora::notebook_export
