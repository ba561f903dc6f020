// A backend without the incremental format keeps snapshot archives (schema version 4): it hands
// out the stored document whole, takes whole saves behind a ".bak" copy, refuses patches, lazy
// lessons and conversions; the application's incremental backend later upgrades the same file,
// after which a snapshot backend refuses it without touching it.
#include <filesystem>

#include "archive/sqlite.h"
#include "backend/backend_fixture.h"
#include "incremental/notebook_builders.h"

namespace velmora::backend::testing {
namespace {

namespace fs = std::filesystem;
using incremental::testing::patch;

constexpr const char* kNotIncremental = "Operazione incrementale non valida o oltre 32 MB";

class BackendSnapshotTest : public ::testing::Test {
 protected:
  std::string data() const { return (tmp_.path() / "data").string(); }
  std::string default_archive() const { return (tmp_.path() / "data" / "Il mio quaderno.velmoranotes").string(); }

  std::int64_t version() const {
    auto db = archive::connect_key(default_archive(), /*read_only=*/true, nullptr);
    EXPECT_TRUE(db.ok());
    return archive::query_int(*db, "PRAGMA user_version").value().value_or(-1);
  }
  bool has_migration_copy() const {
    for (const auto& entry : fs::directory_iterator(data())) {
      if (entry.path().filename().string().find(".migration-v4.") != std::string::npos) return true;
    }
    return false;
  }

  TempDir tmp_;
};

TEST_F(BackendSnapshotTest, WholeSavesOnVersionFourThenTheIncrementalBackendUpgradesTheFile) {
  const std::string first = starter().dump();
  const std::string saved = starter("Salvato intero").dump();
  {
    Session s(data(), std::make_shared<BackupPort>(), Format::kSnapshot);
    const Json loaded = s.ok("load_workspace", {{"initialRaw", first}});
    EXPECT_EQ(loaded["raw"], first);  // the whole notebook, not a lazy workspace
    EXPECT_EQ(loaded["info"]["schemaVersion"], 4);
    EXPECT_EQ(version(), 4);
    EXPECT_FALSE(has_migration_copy());
    const std::string session = loaded["session"];

    EXPECT_EQ(s.err("save_patch", at(session, 1, {{"raw", patch(nullptr, {})}})), kNotIncremental);
    EXPECT_EQ(s.err("load_lesson", at(session, 0, {{"id", "lesson-b"}})), kNotIncremental);
    const auto before = digests(data());
    Json invalid = starter();
    invalid["blocks"] = "nessuno";
    EXPECT_EQ(s.err("save_workspace", at(session, 1, {{"raw", invalid.dump()}})), "Blocchi non validi");
    const std::string target = (tmp_.path() / "Cifrato.velmoranotes").string();
    EXPECT_EQ(s.err("archive_action",
                    at(session, 0, {{"kind", "encrypt"}, {"password", "segreta"}, {"confirmation", "segreta"},
                                    {"consent", true}}),
                    target),
              kUnknown);  // "La conversione richiede lo schema5 verificato", coded
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(digests(data()), before);

    s.ok("save_workspace", at(session, 1, {{"raw", saved}}));
    EXPECT_TRUE(fs::exists(default_archive() + ".bak"));
    EXPECT_EQ(s.err("save_workspace", at(session, 1, {{"raw", first}})), kGeneration);
    s.ok("save_workspace", at(session, 2, {{"raw", saved}}));  // unchanged text: nothing rewritten
    EXPECT_EQ(s.ok("search_archive", at(session, 2, {{"query", "Salvato"}, {"offset", 0}, {"limit", 10}}))["total"], 1);
    s.ok("rebuild_search", at(session, 2));
    EXPECT_EQ(s.ok("search_archive", at(session, 2, {{"query", "Salvato"}, {"offset", 0}, {"limit", 10}}))["total"], 1);
    s.ok("exit_after_save", at(session, 2));
  }
  {
    Session s(data(), std::make_shared<BackupPort>(), Format::kSnapshot);
    EXPECT_EQ(s.ok("load_workspace")["raw"], saved);
  }
  {
    // The application opens the same file: upgraded to version 5 behind a kept copy, same notebook.
    Session s(data());
    const Json loaded = s.ok("load_workspace");
    EXPECT_EQ(loaded["info"]["schemaVersion"], 5);
    EXPECT_EQ(version(), 5);
    EXPECT_TRUE(has_migration_copy());
    const Json lazy = parse_json(loaded["raw"].get<std::string>()).value();
    EXPECT_EQ(lazy["blocks"], parse_json(saved).value()["blocks"]);
    EXPECT_EQ(s.ok("load_lesson", at(loaded["session"], 0, {{"id", "lesson-b"}}))["title"], "Seconda");
  }
  // Version 5 is refused by a snapshot backend, and the file stays as it is.
  const auto before = digests(data());
  Session s(data(), std::make_shared<BackupPort>(), Format::kSnapshot);
  EXPECT_EQ(s.err("load_workspace"), kUnknown);  // "Schema 5 non supportato dal repository snapshot; …"
  EXPECT_EQ(digests(data()), before);
}

TEST_F(BackendSnapshotTest, ANewArchivePreparedByASnapshotBackendStaysVersionFour) {
  Session s(data(), std::make_shared<BackupPort>(), Format::kSnapshot);
  const std::string session = s.ok("load_workspace", {{"initialRaw", starter().dump()}})["session"];
  const std::string path = (tmp_.path() / "Nuovo.velmoranotes").string();
  const Json prepared = s.ok("archive_action", at(session, 0, {{"kind", "new"}, {"raw", starter("Nuovo").dump()}}), path);
  ASSERT_TRUE(prepared["token"].is_string());
  EXPECT_EQ(prepared["raw"], starter("Nuovo").dump());
  const Json active = s.ok("activate_archive", at(session, 0, {{"token", prepared["token"]}}));
  EXPECT_EQ(active["info"]["schemaVersion"], 4);
  auto db = archive::connect_key(path, /*read_only=*/true, nullptr);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(archive::query_int(*db, "PRAGMA user_version").value(), std::optional<std::int64_t>(4));
}

}  // namespace
}  // namespace velmora::backend::testing
