// The five backup commands as the editor receives them: through the real command table over a
// session backend with the real backup service, read from the very bytes the dispatch sends.
// Their answers keep the members in the listed order, and an archive whose image row was damaged
// keeps its backup panel: the report, the settings and the check of earlier copies work, and a new
// copy is refused with the run's own message in the report.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "archive/sqlite.h"
#include "backend/backend_fixture.h"
#include "incremental/notebook_builders.h"

namespace velmora::backend::testing {
namespace {

namespace fs = std::filesystem;
using incremental::testing::patch;
using incremental::testing::png_hash;
using Names = std::vector<std::string>;

const std::string kNotCompleted =
    "Backup non completato: verifica spazio, permessi, integrità e disponibilità del volume. Originale conservato.";

// Member names of the object at `pointer` in the answer text, in the order they were written.
Names members(const std::string& body, const std::string& pointer = "") {
  const Answer value = Answer::parse(body, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(value.is_discarded()) << body;
  if (value.is_discarded()) return {};
  const Answer& object = pointer.empty() ? value : value.at(Answer::json_pointer(pointer));
  Names names;
  for (const auto& item : object.items()) names.push_back(item.key());
  return names;
}

// The status report once no run or verification of the archive is in progress.
Json settled(Session& s, const std::string& session, std::uint64_t revision) {
  for (int attempt = 0; attempt < 600; ++attempt) {
    const Json status = s.ok("backup_status", at(session, revision));
    if (!status.is_object() || !status["running"].get<bool>()) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "the backup run did not end";
  return Json();
}

// Same length, other bytes: the row keeps the table's checks but no longer matches its hash.
void damage_image_row(const std::string& archive_path) {
  auto db = archive::connect_key(archive_path, /*read_only=*/false, nullptr);
  ASSERT_TRUE(db.ok()) << db.error().text();
  auto stmt = archive::Statement::prepare(*db, "UPDATE assets SET data=zeroblob(byte_length) WHERE hash=?1");
  ASSERT_TRUE(stmt.ok()) << stmt.error().text();
  ASSERT_TRUE(stmt->bind(1, png_hash()).ok());
  const Status ran = stmt->run();
  ASSERT_TRUE(ran.ok()) << ran.error().text();
}

TEST(BackupDispatch, AnswersKeepTheListedMemberOrder) {
  TempDir tmp;
  const std::string data = tmp.file("data");
  Session s(data, service_port(data));
  const std::string session = s.ok("load_workspace", {{"initialRaw", starter().dump()}})["session"];
  settled(s, session, 0);  // the load asked for the first copy

  const Reply started = s.call("backup_start", at(session, 0, {{"manual", true}}));
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body, "true");
  settled(s, session, 0);

  const Reply status = s.call("backup_status", at(session, 0));
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(members(status.body), (Names{"settings", "destination", "sameVolume", "running", "lastSuccess",
                                         "lastAttempt", "error", "cleanupWarning", "entries", "archiveId", "sourceId",
                                         "sourcePath", "origins"}));
  EXPECT_EQ(members(status.body, "/settings"), (Names{"frequency", "retention", "cleanup"}));
  EXPECT_EQ(members(status.body, "/entries/0"),
            (Names{"id", "path", "archiveId", "createdAt", "verifiedAt", "bytes", "encrypted", "state"}));
  EXPECT_EQ(members(status.body, "/origins/0"), (Names{"id", "path", "archiveId"}));

  const Json weekly = {{"frequency", "weekly"}, {"retention", 3}, {"cleanup", false}};
  EXPECT_EQ(s.call("backup_settings", at(session, 0, {{"settings", weekly}})).body, "null");
  fs::create_directory(tmp.file("copie"));
  EXPECT_EQ(s.call("backup_folder", at(session, 0, {{"reset", false}}), tmp.file("copie")).body, "null");
  EXPECT_EQ(s.call("backup_folder", at(session, 0, {{"reset", true}})).body, "null");

  const std::string entry = parse_json(status.body).value()["entries"][0]["id"];
  const Json check = {{"entry", entry}, {"restore", false}, {"consent", false}};
  EXPECT_EQ(s.call("backup_verify", at(session, 0, check)).body, "null");
  const std::string target = tmp.file("Ripristino.velmoranotes");
  const Json restore = {{"entry", entry}, {"restore", true}, {"consent", true}};
  const Reply restored = s.call("backup_verify", at(session, 0, restore), target);
  EXPECT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.body, Answer(target).dump());

  // The settings as changed above, in the same order.
  const Reply after = s.call("backup_status", at(session, 0));
  EXPECT_EQ(parse_json(after.body).value()["settings"], weekly);
  EXPECT_EQ(members(after.body, "/settings"), (Names{"frequency", "retention", "cleanup"}));
}

// The restore dialog answers with the name as typed; without an extension the archive one is
// added, as the archive dialogs do, and a name with any extension is used as it is.
TEST(BackupDispatch, RestoreIntoANameTypedWithoutExtensionGetsTheArchiveExtension) {
  TempDir tmp;
  const std::string data = tmp.file("data");
  Session s(data, service_port(data));
  const std::string session = s.ok("load_workspace", {{"initialRaw", starter().dump()}})["session"];
  const Json status = settled(s, session, 0);  // the load asked for the first copy
  ASSERT_EQ(status["entries"].size(), 1u) << status.dump();
  const Json restore = {{"entry", status["entries"][0]["id"]}, {"restore", true}, {"consent", true}};

  const Reply typed = s.call("backup_verify", at(session, 0, restore), tmp.file("Ripristino"));
  EXPECT_EQ(typed.status, 200) << typed.body;
  EXPECT_EQ(typed.body, Answer(tmp.file("Ripristino.velmoranotes")).dump());
  EXPECT_TRUE(fs::is_regular_file(tmp.file("Ripristino.velmoranotes")));
  EXPECT_FALSE(fs::exists(tmp.file("Ripristino")));

  const Reply capitals = s.call("backup_verify", at(session, 0, restore), tmp.file("Secondo.VELMORANOTES"));
  EXPECT_EQ(capitals.status, 200) << capitals.body;
  EXPECT_EQ(capitals.body, Answer(tmp.file("Secondo.VELMORANOTES")).dump());
}

// The first copy a load asks for runs on its own thread; closing the backend waits for it, so
// the process never tears down what a run still uses, and the copy is finished and recorded.
TEST(BackupDispatch, ClosingTheBackendWaitsForTheRunItStarted) {
  TempDir tmp;
  const std::string data = tmp.file("data");
  {
    Session s(data, service_port(data));
    s.ok("load_workspace", {{"initialRaw", starter().dump()}});
  }
  Session s(data, service_port(data));
  const std::string session = s.ok("load_workspace", {{"initialRaw", starter().dump()}})["session"];
  const Json status = s.ok("backup_status", at(session, 0));
  EXPECT_FALSE(status["lastSuccess"].is_null()) << status.dump();
  EXPECT_GE(status["entries"].size(), 1u) << status.dump();
}

TEST(BackupDispatch, ADamagedImageRowKeepsThePanelAndRefusesOnlyTheNewCopy) {
  TempDir tmp;
  const std::string data = tmp.file("data");
  const std::string notebook = tmp.file("Immagini.velmoranotes");
  incremental::testing::write_snapshot_archive(notebook, incremental::testing::standard_notebook(), nullptr);

  std::string path;
  std::string first_copy;
  Json first_success;
  {
    Session s(data, service_port(data));
    const std::string start = s.ok("load_workspace", {{"initialRaw", starter().dump()}})["session"];
    const Json prepared = s.ok("archive_action", at(start, 0, {{"kind", "open"}}), notebook);
    const Json loaded = s.ok("activate_archive", at(start, 0, {{"token", prepared["token"]}}));
    path = loaded["info"]["path"];
    const std::string session = loaded["session"];
    const Json status = settled(s, session, 0);  // the activation made the first copy
    ASSERT_EQ(status["entries"].size(), 1u) << status.dump();
    first_copy = status["entries"][0]["id"];
    first_success = status["lastSuccess"];
    // A save leaves the ".bak" checkpoint that the image is read from after the damage.
    s.ok("save_patch", at(session, 1, {{"raw", patch(nullptr, {})}}));
    s.ok("exit_after_save", at(session, 1));
  }
  damage_image_row(path);

  Session s(data, service_port(data));
  const std::string session = s.ok("load_workspace", {{"initialRaw", starter().dump()}})["session"];
  ASSERT_EQ(s.ok("asset_needs_recovery", {{"hash", png_hash()}}), Json(true));

  // The report, the settings and the check of the earlier copy still answer.
  Json status = s.ok("backup_status", at(session, 0));
  EXPECT_TRUE(status["error"].is_null()) << status.dump();
  ASSERT_EQ(status["entries"].size(), 1u);
  const Json check = {{"entry", first_copy}, {"restore", false}, {"consent", false}};
  EXPECT_EQ(s.call("backup_verify", at(session, 0, check)).body, "null");
  const Json daily = {{"frequency", "daily"}, {"retention", 10}, {"cleanup", false}};
  EXPECT_EQ(s.call("backup_settings", at(session, 0, {{"settings", daily}})).body, "null");

  // A copy of the damaged archive is not recorded; the report says so and keeps the earlier one.
  EXPECT_EQ(s.call("backup_start", at(session, 0, {{"manual", true}})).body, "true");
  status = settled(s, session, 0);
  EXPECT_EQ(status["error"], kNotCompleted);
  EXPECT_EQ(status["lastSuccess"], first_success);
  ASSERT_EQ(status["entries"].size(), 1u);
  EXPECT_EQ(status["entries"][0]["id"], first_copy);
  EXPECT_EQ(status["entries"][0]["state"], "verified-at-recorded-time");

  // The commands stay tied to the editor's session and saved revision.
  EXPECT_EQ(s.err("backup_status", at(session, 1)), kGeneration);
  EXPECT_EQ(s.err("backup_start", at("another-session", 0, {{"manual", true}})), kGeneration);

  // Nor does the damaged image keep the user from closing the notebook.
  s.ok("exit_after_save", at(session, 0));
}

}  // namespace
}  // namespace velmora::backend::testing
