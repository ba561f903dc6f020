// Password flows through the command table: encrypting the open archive into a new file, the
// locked start, unlocking with its throttle, changing and removing the password, and the masking
// of uncoded texts while a password is held.
#include <chrono>
#include <filesystem>

#include "backend/backend_fixture.h"

namespace velmora::backend::testing {
namespace {

namespace fs = std::filesystem;
using incremental::testing::patch;

class BackendSecurityTest : public ::testing::Test {
 protected:
  std::string data() const { return (tmp_.path() / "data").string(); }
  std::string file(const std::string& name) const { return (tmp_.path() / name).string(); }

  static Json with_password(Json args, const std::string& password) {
    args["password"] = password;
    args["confirmation"] = password;
    return args;
  }

  TempDir tmp_;
};

TEST_F(BackendSecurityTest, EncryptLockUnlockChangeAndDecrypt) {
  const std::string encrypted = file("Cifrato.velmoranotes");
  {
    Session s(data());
    std::string session = s.ok("load_workspace", {{"initialRaw", starter().dump()}})["session"];
    s.ok("save_patch", at(session, 1, {{"raw", patch(nullptr, {lesson_b("Segreto")})}}));

    EXPECT_EQ(s.err("archive_action", with_password(at(session, 1, {{"kind", "encrypt"}}), "chiave-uno"), encrypted),
              "Conferma esplicita richiesta");
    EXPECT_EQ(s.err("archive_action", at(session, 1, {{"kind", "encrypt"}, {"consent", true}}), encrypted),
              "Operazione sicurezza non valida");  // no password: plain archive, nothing is masked yet
    const Json prepared = s.ok(
        "archive_action", with_password(at(session, 1, {{"kind", "encrypt"}, {"consent", true}}), "chiave-uno"), encrypted);
    ASSERT_TRUE(prepared["token"].is_string());
    // The prepared candidate holds a password: uncoded texts are masked from now on.
    EXPECT_EQ(s.err("activate_archive", at(session, 1, {{"token", "sbagliato"}})), kUnknown);
    const Json loaded = s.ok("activate_archive", at(session, 1, {{"token", prepared["token"]}}));
    EXPECT_EQ(loaded["info"]["encrypted"], true);
    EXPECT_EQ(loaded["info"]["path"], fs::canonical(encrypted).string());
    session = loaded["session"];
    // The open archive holds the password: pass-through texts stay, others are masked.
    EXPECT_EQ(s.err("archive_action", with_password(at(session, 0, {{"kind", "change-password"}, {"consent", true},
                                                                    {"currentPassword", "chiave-uno"}}),
                                                    "chiave-uno"),
                    file("Altro.velmoranotes")),
              "La nuova password deve essere diversa da quella corrente");
    EXPECT_EQ(s.err("archive_action", with_password(at(session, 0, {{"kind", "decrypt"}, {"consent", true},
                                                                    {"currentPassword", "chiave-uno"}}),
                                                    "chiave-due"),
                    file("Altro.velmoranotes")),
              kUnknown);  // "Operazione sicurezza non valida", masked
    EXPECT_EQ(s.err("activate_archive", at(session, 0, {{"token", "x"}})), kUnknown);
    EXPECT_FALSE(fs::exists(file("Altro.velmoranotes")));
  }

  // A new process: the remembered archive is encrypted.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  Session s(data());
  s.set_clock([&now] { return now; });
  EXPECT_EQ(s.err("load_workspace"), "ARCHIVE_LOCKED");
  const Json info = s.ok("archive_info");
  EXPECT_EQ(info["kind"], "sqlite");
  EXPECT_EQ(info["locked"], true);
  EXPECT_EQ(info["encrypted"], true);
  EXPECT_EQ(info["schemaVersion"], nullptr);

  const auto before = digests(tmp_.path());
  EXPECT_EQ(s.err("unlock_archive", at("", 0, {{"password", "indovino"}})), kWrongPassword);
  EXPECT_EQ(s.err("unlock_archive", at("", 0, {{"password", "chiave-uno"}})), "Attendi un secondo prima di riprovare");
  EXPECT_EQ(s.err("unlock_archive", at("altra", 3, {{"password", "chiave-uno"}})), "Sessione di cambio archivio non valida");
  EXPECT_EQ(digests(tmp_.path()), before);
  // The pause is a whole second: a moment before it ends the right password is still refused.
  now += std::chrono::milliseconds(999);
  EXPECT_EQ(s.err("unlock_archive", at("", 0, {{"password", "chiave-uno"}})), "Attendi un secondo prima di riprovare");
  now += std::chrono::milliseconds(1);
  const Json prepared = s.ok("unlock_archive", at("", 0, {{"password", "chiave-uno"}}));
  ASSERT_TRUE(prepared["token"].is_string());
  Json loaded = s.ok("activate_archive", at("", 0, {{"token", prepared["token"]}}));
  std::string session = loaded["session"];
  EXPECT_EQ(s.ok("load_lesson", at(session, 0, {{"id", "lesson-b"}}))["blocks"][0]["content"]["content"][0]["content"][0]
                ["text"],
            "Segreto");

  // Change the password into a new file, then remove it into another.
  const std::string changed = file("Nuova chiave.velmoranotes");
  Json request = with_password(
      at(session, 0, {{"kind", "change-password"}, {"consent", true}, {"currentPassword", "chiave-due"}}), "chiave-tre");
  EXPECT_EQ(s.err("archive_action", request, changed), kWrongPassword);
  request["currentPassword"] = "chiave-uno";
  Json next = s.ok("archive_action", request, changed);
  loaded = s.ok("activate_archive", at(session, 0, {{"token", next["token"]}}));
  session = loaded["session"];
  EXPECT_EQ(loaded["info"]["path"], fs::canonical(changed).string());

  const std::string plain = file("In chiaro.velmoranotes");
  next = s.ok("archive_action",
              at(session, 0, {{"kind", "decrypt"}, {"consent", true}, {"currentPassword", "chiave-tre"}}), plain);
  loaded = s.ok("activate_archive", at(session, 0, {{"token", next["token"]}}));
  EXPECT_EQ(loaded["info"]["encrypted"], false);
  session = loaded["session"];
  // Nothing is masked once no password is held.
  EXPECT_EQ(s.err("activate_archive", at(session, 0, {{"token", "x"}})), "Nessun archivio preparato");
  EXPECT_EQ(s.ok("exit_after_save", at(session, 0)), Json(nullptr));
  // Every earlier file is still there: conversions always write new files.
  EXPECT_TRUE(fs::exists(encrypted));
  EXPECT_TRUE(fs::exists(changed));
}

TEST_F(BackendSecurityTest, EveryAnswerIsMaskedWhileAPasswordIsHeld) {
  const std::string encrypted = file("Cifrato.velmoranotes");
  Session s(data());
  std::string session = s.ok("load_workspace", {{"initialRaw", starter().dump()}})["session"];
  // Before any password: a failure of the window itself reaches the editor as it is.
  s.host().refuse_posts = true;
  EXPECT_EQ(s.err("archive_action", at(session, 0, {{"kind", "open"}})), "main loop gone");
  s.host().refuse_posts = false;

  const Json prepared = s.ok(
      "archive_action", with_password(at(session, 0, {{"kind", "encrypt"}, {"consent", true}}), "chiave-uno"), encrypted);
  session = s.ok("activate_archive", at(session, 0, {{"token", prepared["token"]}}))["session"];

  // A malformed body answers a fixed text, never the reader's quote of the password.
  const Reply malformed = s.raw("unlock_archive", "application/json",
                                R"({"password":"chiave-uno\ud800","session":"","revision":0})");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.body, kBadArguments);
  // Failures that never reached the backend pass the same masking as the backend's own.
  s.host().refuse_posts = true;
  EXPECT_EQ(s.err("archive_action", at(session, 0, {{"kind", "open"}})), kUnknown);
  EXPECT_EQ(s.err("backup_folder", at(session, 0, {{"reset", false}})), kUnknown);
  s.host().refuse_posts = false;
  // The command table's own refusals quote nothing and stay as they are.
  EXPECT_EQ(s.err("archive_action", with_password(at(session, 0, {{"kind", "copy"}}), "")), "Password non valida");
  EXPECT_EQ(s.err("nope"), "Comando sconosciuto: nope");
}

TEST_F(BackendSecurityTest, UnlockWithNothingToUnlock) {
  Session s(data());
  s.ok("load_workspace", {{"initialRaw", starter().dump()}});
  Session other((tmp_.path() / "other").string());
  EXPECT_EQ(other.err("unlock_archive", at("", 0, {{"password", "chiave"}})), "Nessun archivio da sbloccare");
  EXPECT_EQ(other.err("activate_archive", at("", 0, {{"token", "x"}})), "Nessun archivio preparato");
}

}  // namespace
}  // namespace velmora::backend::testing
