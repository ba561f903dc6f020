/*
 * Runs save_patch against archives on disk and checks both sides of its contract: what an accepted
 * patch writes, and that a refused one leaves the file and the session state alone. The fixture
 * writes a snapshot archive, opens it and sends patches with a rising revision through save(); the
 * tests then query the database, load lessons back or compare file digests. Several finish with a
 * deep verify, search index included, which catches rows that disagree with one another. The first
 * patch of a session also verifies and checkpoints, so some tests send an empty patch first to get
 * that work out of the way.
 */
#include "incremental/save_patch.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include "archive/full_disk_fixture.h"
#include "incremental/incremental_fixture.h"
#include "incremental/lesson_store.h"
#include "incremental/session.h"
#include "incremental/verify.h"

namespace velmora::incremental {
namespace {

using namespace testing;

// A null or missing value gives -1 without a failure, while a query that fails records one and
// gives -1 too. The test goes on in both cases, so a wrong value shows up in the caller's
// comparison.
std::int64_t int_of(const archive::Connection& db, const std::string& sql) {
  auto value = archive::query_int(db, sql);
  EXPECT_TRUE(value.ok()) << sql;
  return value.ok() ? value->value_or(-1) : -1;
}

// The two markers keep a null or missing value ("<null>") apart from a failed query ("<error>") in
// the output of a failed comparison.
std::string text_of(const archive::Connection& db, const std::string& sql) {
  auto value = archive::query_text(db, sql);
  EXPECT_TRUE(value.ok()) << sql;
  return value.ok() ? value->value_or("<null>") : "<error>";
}

// Returned as a set because directory iteration has no fixed order. Equal sets before and after an
// operation mean that no file name appeared or vanished; contents need a digest, and
// subdirectories are not entered.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// An upgraded archive of the standard notebook, open, with hooks, the stored metadata and a
// counter of revisions.
class SavePatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("quaderno.velmoranotes");
    write_snapshot_archive(path_, standard_notebook());
    reopen();
  }

  // The old connection is closed before the file is opened again, so what the test reads next
  // comes from disk and not from the earlier session. The hooks hold a plain pointer into opened_,
  // so it is set again once the new archive is in place.
  void reopen() {
    opened_.reset();
    auto opened = open_archive(path_);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    opened_.emplace(std::move(opened).value());
    hooks_.archive = &*opened_;
  }

  IncrementalState& state() { return opened_->state; }
  const archive::Connection& db() { return opened_->db; }
  // Reads the metadata stored in the database, not the copy in the state, so a patch built from it
  // starts from what was really saved.
  Json meta() { return read_metadata(db()).value(); }

  // The counter rises before each call, refused ones included. A retry after a refusal therefore
  // carries a new revision and is not turned away as stale.
  Status save(const std::string& text) {
    return save_patch(db(), state(), hooks_.get(), text, state().session, ++revision_);
  }
  Status save(const Json& metadata, const std::vector<Json>& documents) { return save(patch(metadata, documents)); }

  // Uses the state's current session and revision. A failed load records a failure and returns a
  // null Json, so a comparison that follows fails as well instead of crashing.
  Json load(const std::string& id) {
    auto loaded = load_lesson(db(), state(), hooks_.get(), id, state().session, state().revision);
    EXPECT_TRUE(loaded.ok()) << id << ": " << (loaded.ok() ? "" : loaded.error().text());
    return loaded.ok() ? *loaded : Json();
  }

  // Declaration order matters: members are destroyed in reverse, so the hooks go first, then the
  // connection they point to, and the directory holding the file last.
  TempDir dir_;
  std::string path_;
  std::optional<OpenedArchive> opened_;
  Hooks hooks_;
  // The first save sends revision 1; reopen() does not reset the counter.
  std::uint64_t revision_ = 0;
};

TEST_F(SavePatchTest, EditedLessonSurvivesReopening) {
  Json edited = lesson_b("Testo cambiato");
  // The title inside a document carries no weight. The expected lesson below is built with
  // lesson_b's own title, so the comparison fails if this one gets through.
  edited["title"] = "titolo ignorato: l’albero decide";
  ASSERT_TRUE(save(nullptr, {edited}).ok());
  EXPECT_EQ(state().revision, 1u);
  EXPECT_EQ(state().generation, 1);

  reopen();
  EXPECT_TRUE(state().search_available);
  // The loaded lesson is expected to carry two members filled in from the archive: its id and the
  // catalog entry of the image.
  Json expected = lesson_b("Testo cambiato");
  expected["archiveId"] = "archive-one";
  expected["assets"] = Json{{png_hash(), png_meta()}};
  EXPECT_EQ(canonical_json(load("lesson-b")), canonical_json(expected));
  EXPECT_EQ(int_of(db(), "SELECT generation FROM archive_meta"), 1);
  EXPECT_TRUE(verify(db(), VerifyOptions{.deep = true, .search = true}).ok());
}

// The second call sends the same text under a higher revision, as an editor does when it missed
// the first answer. The session revision moves from 5 to 6, but the generation stays at 1 and the
// file keeps its digest. Starting at 5 also shows that revisions may skip numbers.
TEST_F(SavePatchTest, ResentPatchIsAcceptedWithoutSecondCommit) {
  const std::string text = patch(nullptr, {lesson_b("Una volta sola")});
  ASSERT_TRUE(save_patch(db(), state(), hooks_.get(), text, state().session, 5).ok());
  const std::string digest = file_digest(path_);
  ASSERT_TRUE(save_patch(db(), state(), hooks_.get(), text, state().session, 6).ok());
  EXPECT_EQ(state().revision, 6u);
  EXPECT_EQ(state().generation, 1);
  EXPECT_EQ(file_digest(path_), digest);
  // The resend is recognised by the SHA-256 of the patch text, kept in the archive under
  // last_patch.
  EXPECT_EQ(text_of(db(), "SELECT value FROM incremental_runtime WHERE key='last_patch'"), sha256_hex(text));
}

TEST_F(SavePatchTest, EmptyPatchRaisesGenerationOnly) {
  const std::string before = text_of(db(), "SELECT raw FROM workspace");
  // SQLite's counter runs from the opening of the connection, so the difference is the number of
  // rows this patch wrote. As this is the session's first patch, a result of 2 also shows that its
  // verification and checkpoint change no rows through this connection.
  const auto changes = sqlite3_total_changes64(db().get());
  ASSERT_TRUE(save(nullptr, {}).ok());
  EXPECT_EQ(state().generation, 1);
  EXPECT_EQ(text_of(db(), "SELECT raw FROM workspace"), before);
  // The generation and the replay digest, nothing else.
  EXPECT_EQ(sqlite3_total_changes64(db().get()) - changes, 2);
}

// Both lessons travel with the content they already have. The count stays at the 2 rows of an
// empty patch, so comparing with what is stored must come before writing.
TEST_F(SavePatchTest, UnchangedLessonWritesNothingForIt) {
  ASSERT_TRUE(save(nullptr, {}).ok());  // the first patch also verifies and checkpoints
  const auto changes = sqlite3_total_changes64(db().get());
  ASSERT_TRUE(save(nullptr, {lesson_a(), lesson_b()}).ok());
  EXPECT_EQ(sqlite3_total_changes64(db().get()) - changes, 2);
}

// Every refusal leaves the file byte for byte as it was and the session state untouched.
struct Refusal {
  const char* name;
  // Built inside the loop from the stored metadata, so a case can break one detail of an otherwise
  // valid tree.
  std::function<std::string(const Json& meta)> patch;
  // Looked for as a part of the error text, so the error may add context around it.
  const char* message;
};

// Changes its own copy, so the caller's metadata stays usable for the next case. An id that
// matches no node returns the metadata unchanged, and the patch would then lack the change the
// test is about.
Json with_node(Json meta, const std::string& id, const std::function<void(Json&)>& change) {
  for (Json& node : meta["navigation"]["nodes"]) {
    if (node["id"] == id) change(node);
  }
  return meta;
}

TEST_F(SavePatchTest, RefusedPatchesChangeNothing) {
  // The first text is 32,000,001 bytes, one more than 32 MB. The second repeats a valid lesson
  // five times, one more than the batch limit of 4.
  const std::vector<Refusal> cases = {
      {"oversized", [](const Json&) { return std::string(32'000'001, ' '); },
       "Operazione incrementale non valida o oltre 32 MB"},
      {"five documents",
       [](const Json&) { return patch(nullptr, {lesson_b(), lesson_b(), lesson_b(), lesson_b(), lesson_b()}); },
       "Batch massimo 4 lezioni"},
      {"node removed instead of trashed",
       [](const Json& meta) {
         // Leaves the third node out of the list. A node missing from the new tree counts as a
         // permanent removal, which is why patches here start from the full stored metadata.
         Json m = meta;
         m["navigation"]["nodes"].erase(2);
         return patch(m, {});
       },
       "Rimozione permanente vietata: usa cestino"},
      {"creation time changed",
       [](const Json& meta) {
         return patch(with_node(meta, "lesson-b", [](Json& n) { n["createdAt"] = "2020-01-01T00:00:00.000Z"; }), {});
       },
       "Identità nodo o data creazione modificata"},
      {"kind changed",
       [](const Json& meta) {
         return patch(with_node(meta, "lesson-b", [](Json& n) { n["kind"] = "folder"; }), {});
       },
       "Identità nodo o data creazione modificata"},
      {"archive identity changed",
       [](const Json& meta) {
         Json m = meta;
         m["archiveId"] = "archive-two";
         return patch(m, {});
       },
       "Identità archivio modificata"},
      {"catalog entry changed",
       [](const Json& meta) {
         // An existing catalog entry cannot be altered, even in one field. Leaving it out is a
         // different matter and is accepted, as CatalogOnlyGrowsAndOmittedEntriesStay shows.
         Json m = meta;
         m["assets"][png_hash()]["width"] = 3;
         return patch(m, {});
       },
       "Modifica metadati asset esistente non consentita"},
      {"catalog entry without image row",
       [](const Json& meta) {
         Json m = meta;
         // Has the length of a SHA-256 in hex, so the entry looks well formed and is refused for
         // lack of a stored image behind it.
         const std::string other(64, 'a');
         m["assets"][other] = Json{{"id", other}, {"mime", "image/png"}, {"width", 1}, {"height", 1}, {"byteLength", 9}};
         return patch(m, {});
       },
       "La query non ha restituito righe"},
      {"lesson node without its document",
       [](const Json& meta) {
         // A new lesson node must come with its document in the same patch, since the archive has
         // nothing stored for it yet. NewLessonArrivesWithItsDocument is the accepted counterpart.
         Json m = meta;
         m["navigation"]["nodes"].push_back(tree_node("lesson-c", "lesson", "Terza", "folder-a", 2));
         return patch(m, {});
       },
       "Documenti lezione mancanti"},
      {"document for a folder",
       [](const Json&) {
         // The document itself is sound; the id it names belongs to a folder, which cannot hold
         // lesson content.
         Json folder = lesson_b();
         folder["id"] = "folder-a";
         return patch(nullptr, {folder});
       },
       "Destinazione lezione assente"},
      {"document without id",
       [](const Json&) {
         Json nameless = lesson_b();
         nameless.erase("id");
         return patch(nullptr, {nameless});
       },
       "ID lezione assente"},
      {"block id of another lesson",
       [](const Json&) { return patch(nullptr, {lesson("lesson-b", "Seconda", {text_block("block-a", "rubato")})}); },
       "UUID condiviso tra lezioni"},
      {"anchor to a bubble of another lesson",
       [](const Json&) {
         // The anchor sits in lesson-b but names bubble-a, which belongs to lesson-a. Anchors must
         // stay within their own lesson.
         return patch(nullptr, {lesson("lesson-b", "Seconda",
                                       {text_block("block-b", "x", {inline_anchor("anchor-b", "bubble-a")})})});
       },
       "Collegamento fuori dalla lezione"},
      {"content id equal to a folder id",
       [](const Json&) { return patch(nullptr, {lesson("lesson-b", "Seconda", {text_block("folder-a", "x")})}); },
       "UUID contenuto coincide con cartella"},
      {"bubble id equal to a block id",
       [](const Json&) {
         // Blocks and bubbles share one id space inside a lesson, so the clash is refused although
         // the two are of different kinds.
         return patch(nullptr, {lesson("lesson-b", "Seconda", {text_block("block-b", "x")}, {bubble("block-b", "y")})});
       },
       "UUID duplicato nella lezione"},
      {"new folder with a content id",
       [](const Json& meta) {
         // The reverse of the case where content takes a folder's id: here block-b already exists
         // as content and a new folder asks for the same id. Both directions need their own check.
         Json m = meta;
         m["navigation"]["nodes"].push_back(tree_node("block-b", "folder", "Cartella"));
         return patch(m, {});
       },
       "UUID cartella condiviso con contenuto"},
      {"image outside the catalog",
       [](const Json&) {
         Json b = lesson_b();
         Json image = canvas_image("image-b");
         image["assetId"] = std::string(64, 'b');
         b["images"] = Json::array({image});
         return patch(nullptr, {b});
       },
       "Asset referenziato assente dal catalogo"},
      {"invalid lesson document",
       [](const Json&) {
         Json b = lesson_b();
         // A lesson needs at least one block, so an empty list fails the document validation.
         b["blocks"] = Json::array();
         return patch(nullptr, {b});
       },
       "Archivio non valido: numero blocchi"},
      {"selection in the trash",
       [](const Json& meta) {
         Json m = with_node(meta, "lesson-b", [](Json& n) { n["deletedAt"] = "2026-02-01T00:00:00.000Z"; });
         // The patch trashes lesson-b and selects it in the same step. The selection has to be
         // judged against the new tree, because in the stored one lesson-b is still live.
         m["id"] = "lesson-b";
         return patch(m, {});
       },
       "Selezione cestinata/non lezione"},
      {"live lesson under a trashed folder",
       [](const Json& meta) {
         // Only the folder is marked as deleted; the lessons below keep no deletion time and would
         // be live under a trashed parent.
         Json m = with_node(meta, "folder-a", [](Json& n) { n["deletedAt"] = "2026-02-01T00:00:00.000Z"; });
         return patch(m, {});
       },
       "Genitore non valido"},
      {"duplicate member name", [](const Json&) { return std::string(R"({"documents":[],"documents":[]})"); },
       "nome di membro duplicato: documents"},
      {"valid first lesson, invalid second",
       [](const Json&) {
         // The first document is valid and changes lesson-a, the second takes a block id from it.
         // The patch must fail as a whole, and the load of lesson-a after the loop proves that no
         // part of the first change stayed.
         return patch(nullptr, {lesson_a("cambiata"), lesson("lesson-b", "Seconda", {text_block("block-a", "x")})});
       },
       "UUID condiviso tra lezioni"},
  };
  ASSERT_TRUE(save(nullptr, {}).ok());  // verified, checkpointed
  // Read once for the whole table. That holds because no case may change the file, which the
  // digest check confirms after each one.
  const Json stored = meta();
  for (const Refusal& refusal : cases) {
    SCOPED_TRACE(refusal.name);
    const std::string digest = file_digest(path_);
    // A full copy, not a reference, since save_patch works on the live state and the comparison
    // needs the old values.
    const IncrementalState before = state();
    const Status saved = save(refusal.patch(stored));
    ASSERT_FALSE(saved.ok());
    EXPECT_NE(saved.error().text().find(refusal.message), std::string::npos) << saved.error().text();
    EXPECT_EQ(file_digest(path_), digest);
    EXPECT_EQ(state().revision, before.revision);
    EXPECT_EQ(state().generation, before.generation);
    EXPECT_EQ(state().document, before.document);
  }
  EXPECT_EQ(canonical_json(load("lesson-a")["blocks"]), canonical_json(lesson_a()["blocks"]));
  EXPECT_TRUE(verify(db(), VerifyOptions{.deep = true, .search = true}).ok());
}

// After revision 3 is accepted, 3 and 2 are both refused: a new patch needs a strictly higher one.
// The foreign session comes with revision 4, which would pass, so its refusal can rest on the
// session alone. The text equals the accepted patch, so staleness must be decided before the
// resend shortcut could accept it.
TEST_F(SavePatchTest, StaleSessionOrRevisionIsRefused) {
  ASSERT_TRUE(save_patch(db(), state(), hooks_.get(), patch(nullptr, {}), state().session, 3).ok());
  const struct {
    const char* name;
    std::string session;
    std::uint64_t revision;
  } cases[] = {{"equal revision", state().session, 3}, {"older revision", state().session, 2},
               {"other session", "1-2-3", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status saved = save_patch(db(), state(), hooks_.get(), patch(nullptr, {}), c.session, c.revision);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().text(), "Sessione o revisione obsoleta");
    EXPECT_EQ(state().revision, 3u);
  }
}

TEST_F(SavePatchTest, AnotherWriterBlocksTheNextPatch) {
  ASSERT_TRUE(save(nullptr, {}).ok());
  // Another process bypasses the lock and writes the file.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child touches nothing but a connection of its own, because a SQLite connection must not be
  // used across a fork.
  if (child == 0) {
    sqlite3* other = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr);
    // A change that leaves the generation alone: only the data version can tell.
    if (rc == SQLITE_OK) {
      rc = sqlite3_exec(other, "INSERT INTO incremental_runtime VALUES('altro','x')", nullptr, nullptr, nullptr);
    }
    // SQLite wants the handle closed even when opening failed; a null handle is ignored.
    sqlite3_close(other);
    // Leaves without running destructors or exit handlers. A normal exit could clean up objects
    // the child shares by inheritance, such as the test's directory and open archive.
    _exit(rc == SQLITE_OK ? 0 : 1);
  }
  int status = 0;
  // Waiting makes sure the foreign write is finished before the digest is taken, so the last check
  // covers the refused patch alone.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::string digest = file_digest(path_);
  const Status saved = save(nullptr, {lesson_b("dopo")});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text(), "Archivio modificato esternamente; operazione bloccata");
  EXPECT_EQ(file_digest(path_), digest);
}

// The disk fills up while the checkpoint before a patch is copied: the patch is refused, the
// archive stays as it was, and no attempt leaves its partial copy behind.
TEST_F(SavePatchTest, FullDiskDuringTheCheckpointLeavesNoPartialCopies) {
  const auto before = names_in(dir_.path());
  const std::string digest = file_digest(path_);
  // Three rounds, because a leftover copy under a unique name would pile up with each failed
  // attempt.
  for (int attempt = 0; attempt < 3; ++attempt) {
    archive::testing::FullDisk full(".tmp", 16 * 1024);
    EXPECT_FALSE(save(nullptr, {lesson_b("mai scritto")}).ok());
    // Proves that the simulated full disk really turned writes away; without it the patch could
    // have failed for another reason.
    EXPECT_GT(full.refusals(), 0);
  }
  EXPECT_EQ(names_in(dir_.path()), before);
  EXPECT_EQ(file_digest(path_), digest);
  // The failures must not spoil the session: once there is room again, the same open archive
  // accepts a patch without being reopened.
  const Status saved = save(nullptr, {lesson_b("scritto")});
  EXPECT_TRUE(saved.ok()) << saved.error().text();
}

// A small tmpfs mounted for the test, unmounted (lazily, so nothing can keep it) when it goes.
class SmallTmpfs {
 public:
  // A failed mount does not throw. Its reason is kept in error_, and the caller must check error()
  // before using the directory, which otherwise lies on the ordinary file system.
  SmallTmpfs(const std::string& where, std::uint64_t bytes) : where_(where) {
    std::filesystem::create_directories(where_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error_ = std::strerror(errno);
    }
  }
  ~SmallTmpfs() {
    // An empty error_ means the mount succeeded; otherwise there is nothing of ours to unmount.
    if (error_.empty()) ::umount2(where_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same place a second time.
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  const std::string& error() const { return error_; }
  std::uint64_t free_bytes() const {
    struct statvfs info {};
    // The block count is in units of f_frsize, so 100 free blocks of 4096 bytes give 409,600.
    return ::statvfs(where_.c_str(), &info) == 0 ? std::uint64_t{info.f_bavail} * info.f_frsize : 0;
  }

 private:
  std::string where_;
  std::string error_;
};

// The same on a real file system that runs out of space.
TEST(FullFileSystem, CheckpointLeavesNoPartialCopies) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root; the injected full disk covers the case";
  TempDir dir;
  const std::string built = dir.file("quaderno.velmoranotes");
  write_snapshot_archive(built, standard_notebook());
  { ASSERT_TRUE(open_archive(built).ok()); }  // upgraded to version 5
  // Taken after the upgrade, because the sizes of the disk and of the filler below are derived
  // from the file that will really be copied.
  const std::uint64_t size = std::filesystem::file_size(built);

  const std::string disk = dir.file("disco");
  // For an archive of 100 KiB this mounts 656 KiB: four times the file plus 256 KiB. Declared
  // after dir, so it is unmounted before the directory is removed.
  SmallTmpfs tmpfs(disk, 4 * size + (256 << 10));
  if (!tmpfs.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.error();
  const std::string path = disk + "/quaderno.velmoranotes";
  std::filesystem::copy_file(built, path);
  {
    // Room for half a copy of the archive.
    std::ofstream filler(disk + "/riempitivo", std::ios::binary);
    const std::string chunk(4096, 'x');
    // Fills in whole chunks until about half an archive is free. With 600,000 bytes free and an
    // archive of 200,000, left starts at 500,000; 122 chunks take 499,712 and 100,288 bytes
    // remain. The enclosing scope closes the stream, so the space is taken before the archive is
    // opened.
    for (std::uint64_t left = tmpfs.free_bytes() - size / 2; left >= chunk.size(); left -= chunk.size()) {
      filler << chunk;
    }
  }
  auto opened = open_archive(path);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  Hooks hooks{&*opened, std::nullopt};
  // Listed after opening, so files that opening may create belong to the baseline and are not
  // mistaken for partial copies.
  const auto before = names_in(disk);
  const std::string digest = file_digest(path);
  for (std::uint64_t revision = 1; revision <= 3; ++revision) {
    const Status saved = save_patch(opened->db, opened->state, hooks.get(), patch(nullptr, {lesson_b("mai scritto")}),
                                    opened->state.session, revision);
    EXPECT_FALSE(saved.ok());
  }
  EXPECT_EQ(names_in(disk), before);
  EXPECT_EQ(file_digest(path), digest);

  // Gives the space back, so the same session can complete its checkpoint; the copy then stands
  // beside the archive with the suffix .bak.
  std::filesystem::remove(disk + "/riempitivo");
  const Status saved =
      save_patch(opened->db, opened->state, hooks.get(), patch(nullptr, {lesson_b("scritto")}), opened->state.session, 4);
  EXPECT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_TRUE(std::filesystem::exists(path + ".bak"));
}

TEST_F(SavePatchTest, TreeChangesRefreshSearchEntriesOfLessonsBelow) {
  // No document travels with this patch, yet the paths of the lesson entry and of a text block
  // must both follow the new folder title.
  Json m = with_node(meta(), "folder-a", [](Json& n) { n["title"] = "Corso rinominato"; });
  ASSERT_TRUE(save(m, {}).ok());
  EXPECT_EQ(text_of(db(), "SELECT path FROM search_index WHERE key='lesson:lesson-b'"), "Corso rinominato / Seconda");
  EXPECT_EQ(text_of(db(), "SELECT path FROM search_index WHERE key='text:block-a'"),
            "Corso rinominato / Prima lezione");

  // Trashing a lesson takes its entries away even though its document did not travel.
  m = with_node(meta(), "lesson-b", [](Json& n) { n["deletedAt"] = "2026-02-01T00:00:00.000Z"; });
  ASSERT_TRUE(save(m, {}).ok());
  EXPECT_EQ(int_of(db(), "SELECT count(*) FROM search_index WHERE lesson_id='lesson-b'"), 0);
  // The trashed lesson keeps its row in the tree with a deletion time; what goes away is its
  // search entries.
  EXPECT_EQ(int_of(db(), "SELECT count(*) FROM tree_nodes WHERE deleted_at IS NOT NULL"), 1);
  EXPECT_TRUE(verify(db(), VerifyOptions{.deep = true, .search = true}).ok());
}

TEST_F(SavePatchTest, FoldersSwappingPlacesInOnePatchAreAccepted) {
  // folder-b inside folder-a, then in one patch folder-a inside folder-b: each step alone would
  // form a cycle for a moment, the final tree is sound.
  Json m = meta();
  m["navigation"]["nodes"].push_back(tree_node("folder-b", "folder", "Interna", "folder-a", 5));
  ASSERT_TRUE(save(m, {}).ok());
  m = with_node(meta(), "folder-b", [](Json& n) { n["parentId"] = nullptr; });
  // Starts from the result of the line above, not from the stored metadata, so both moves end up
  // in the same patch.
  m = with_node(m, "folder-a", [](Json& n) { n["parentId"] = "folder-b"; });
  const Status saved = save(m, {});
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(text_of(db(), "SELECT parent_id FROM tree_nodes WHERE id='folder-a'"), "folder-b");
  EXPECT_EQ(text_of(db(), "SELECT path FROM search_index WHERE key='lesson:lesson-b'"), "Interna / Corso / Seconda");
  EXPECT_TRUE(verify(db(), VerifyOptions{.deep = true, .search = true}).ok());
}

TEST_F(SavePatchTest, CatalogOnlyGrowsAndOmittedEntriesStay) {
  Json m = meta();
  // An empty catalog is not a request to delete: entries missing from the patch are kept.
  m["assets"] = Json::object();
  ASSERT_TRUE(save(m, {}).ok());
  EXPECT_TRUE(meta()["assets"].contains(png_hash()));
}

TEST_F(SavePatchTest, NewLessonArrivesWithItsDocument) {
  Json m = meta();
  m["navigation"]["nodes"].push_back(tree_node("lesson-c", "lesson", "Terza", "folder-a", 2));
  // Selects the new lesson in the patch that creates it, so session_load must return it as the
  // open workspace, blocks included.
  m["id"] = "lesson-c";
  ASSERT_TRUE(save(m, {lesson("lesson-c", "Terza", {text_block("block-c", "nuovo")})}).ok());
  auto loaded = session_load(db(), state());
  ASSERT_TRUE(loaded.ok());
  const Json lazy = parse_json(loaded->workspace).value();
  EXPECT_EQ(lazy["id"], "lesson-c");
  EXPECT_EQ(lazy["blocks"][0]["id"], "block-c");
  EXPECT_EQ(int_of(db(), "SELECT count(*) FROM identities WHERE lesson_id='lesson-c'"), 2);
  EXPECT_TRUE(verify(db(), VerifyOptions{.deep = true, .search = true}).ok());
}

TEST_F(SavePatchTest, NewFolderWithANewOpenedLessonInsideInOnePatchOrTwo) {
  // The editor creates a folder (saved at once), then a lesson inside it that it opens.
  Json m = meta();
  m["navigation"]["nodes"].push_back(tree_node("folder-n", "folder", "Nuova cartella", nullptr, 3));
  const Status folder = save(m, {});
  ASSERT_TRUE(folder.ok()) << folder.error().text();
  // Read again so that the patch carries the folder just saved; a tree without it would be refused
  // as a permanent removal.
  m = meta();
  m["navigation"]["nodes"].push_back(tree_node("lesson-n", "lesson", "Nuova lezione", "folder-n", 0));
  m["id"] = "lesson-n";
  const Status lesson_saved = save(m, {lesson("lesson-n", "Nuova lezione", {text_block("block-n", "parola")})});
  ASSERT_TRUE(lesson_saved.ok()) << lesson_saved.error().text();

  // Both at once, as a single patch after a quick succession of edits.
  m = meta();
  m["navigation"]["nodes"].push_back(tree_node("folder-m", "folder", "Altra cartella", nullptr, 4));
  // The parent folder exists only in this patch, so the lesson can be placed only if the tree is
  // taken as a whole.
  m["navigation"]["nodes"].push_back(tree_node("lesson-m", "lesson", "Altra lezione", "folder-m", 0));
  m["id"] = "lesson-m";
  const Status both = save(m, {lesson("lesson-m", "Altra lezione", {text_block("block-m", "testo")})});
  ASSERT_TRUE(both.ok()) << both.error().text();
  EXPECT_EQ(load("lesson-n")["blocks"][0]["id"], "block-n");
  EXPECT_TRUE(verify(db(), VerifyOptions{.deep = true, .search = true}).ok());
}

// The row writes of one patch, as "<operation> <table> <rowid>".
std::vector<std::string>* g_writes = nullptr;
void record_write(void*, int op, const char*, const char* table, sqlite3_int64 rowid) {
  // SQLite reports just three operations here, so what is neither an insert nor a delete is an
  // update.
  const char* name = op == SQLITE_INSERT ? "insert" : op == SQLITE_DELETE ? "delete" : "update";
  if (g_writes != nullptr) g_writes->push_back(std::string(name) + " " + table + " " + std::to_string(rowid));
}

TEST_F(SavePatchTest, RowsChangeInPlaceOrAreReplacedWhenTheirKeyFieldsChange) {
  ASSERT_TRUE(save(nullptr, {}).ok());
  // Row ids are noted before the patch, as they are what tells an update in place from a
  // replacement.
  const auto bubble_rowid = int_of(db(), "SELECT rowid FROM bubbles WHERE id='bubble-i'");
  const auto anchor_rowid = int_of(db(), "SELECT rowid FROM anchors WHERE id='anchor-i'");
  Json a = lesson("lesson-a", "Prima lezione",
                  {text_block("block-a", "Perché la città", {inline_anchor("anchor-a", "bubble-a")})},
                  {bubble("bubble-a", "è bella"), bubble("bubble-i", "punto spostato")},
                  {canvas_image("image-a", {image_anchor("anchor-i", "bubble-i", 0.75, 0.5)})});
  std::vector<std::string> writes;
  g_writes = &writes;
  sqlite3_update_hook(db().get(), record_write, nullptr);
  const Status saved = save(nullptr, {a});
  // The hook is removed before the queries below, and the pointer cleared, because the vector it
  // fills is local to this test.
  sqlite3_update_hook(db().get(), nullptr, nullptr);
  g_writes = nullptr;
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  std::vector<std::string> rows;
  for (const auto& w : writes) {
    // The patch also writes to other tables, such as the generation and the digest. The spaces
    // around each name make it match a whole table name and not part of a longer one.
    if (w.find(" anchors ") != std::string::npos || w.find(" bubbles ") != std::string::npos ||
        w.find(" blocks ") != std::string::npos) {
      rows.push_back(w);
    }
  }
  // The moved point anchor is deleted and inserted again; the edited bubble and the image whose
  // payload holds the anchor are updated in place; nothing else is touched.
  EXPECT_EQ(rows, (std::vector<std::string>{"delete anchors " + std::to_string(anchor_rowid),
                                            "update blocks " + std::to_string(int_of(db(), "SELECT rowid FROM blocks WHERE id='image-a'")),
                                            "update bubbles " + std::to_string(bubble_rowid),
                                            "insert anchors " + std::to_string(anchor_rowid)}));
  EXPECT_EQ(text_of(db(), "SELECT x FROM anchors WHERE id='anchor-i'"), "0.75");
  EXPECT_TRUE(verify(db(), VerifyOptions{.deep = true, .search = true}).ok());
}

TEST_F(SavePatchTest, BlockTurnedIntoCanvasImageUnderTheSameIdStaysConsistent) {
  // The id block-b moves from a text block to a canvas image. The added block-b2 keeps the block
  // list from being empty, which would be refused.
  Json b = lesson("lesson-b", "Seconda", {text_block("block-b2", "altro")}, {}, {canvas_image("block-b")});
  ASSERT_TRUE(save(nullptr, {b}).ok());
  EXPECT_EQ(text_of(db(), "SELECT kind FROM blocks WHERE id='block-b'"), "image");
  EXPECT_TRUE(verify(db(), VerifyOptions{.deep = true, .search = true}).ok());
}

}  // namespace
}  // namespace velmora::incremental
