// Password rules, the wipe on drop, and the cipher settings of keyed connections.
#include "archive/password.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "archive/archive_fixture.h"
#include "archive/schema.h"

namespace velmora::archive {
namespace {

using testing::TempDir;
using testing::touch;

constexpr char kLengthMessage[] = "La password deve contenere da 1 a 1024 byte e nessun carattere nullo";
constexpr char kRawKeyMessage[] = "Usa una password, non la sintassi SQLCipher per chiavi esadecimali";

// raw_key('x', 64) is 1 + 1 + 64 + 1 = 67 characters, the shortest length the raw-key check looks
// at.
std::string raw_key(char prefix, std::size_t digits, char digit = 'a') {
  return std::string(1, prefix) + "'" + std::string(digits, digit) + "'";
}

// Covers the edges of both rules: 1 and 1024 bytes pass, 0 and 1025 fail, and 63 or 65 digits make
// 66 or 68 characters, which no raw key has. The three accepted texts of 67 characters each break
// one other condition: prefix, apostrophe or digit. The zero-byte case gives its length, 5, since
// a string built from the bare literal would end at the zero.
TEST(Password, Rules) {
  struct Case {
    std::string name;
    std::string text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"single space", " ", nullptr},
      {"1024 bytes", std::string(1024, 'p'), nullptr},
      {"multi-byte text", "pässwörd€", nullptr},
      {"empty", "", kLengthMessage},
      {"1025 bytes", std::string(1025, 'p'), kLengthMessage},
      {"zero byte inside", std::string("ab\0cd", 5), kLengthMessage},
      {"raw key, 64 digits", raw_key('x', 64), kRawKeyMessage},
      {"raw key, 96 digits, upper X", raw_key('X', 96, 'F'), kRawKeyMessage},
      {"raw key, 160 mixed-case digits", "x'" + std::string(80, 'A') + std::string(80, '9') + "'", kRawKeyMessage},
      {"63 digits is a password", raw_key('x', 63), nullptr},
      {"65 digits is a password", raw_key('x', 65), nullptr},
      {"non-hex digit is a password", "x'" + std::string(63, 'a') + "g'", nullptr},
      {"no apostrophe after x", "xx" + std::string(64, 'a') + "'", nullptr},
      {"other prefix", raw_key('y', 64), nullptr},
  };
  // The check alone (what the command layer refuses before any dialog) and the keeping of the
  // text must never disagree.
  for (const Case& c : cases) {
    const Status checked = check_password_text(c.text);
    auto made = Password::make(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked.ok()) << c.name << ": " << checked.error().text();
      ASSERT_TRUE(made.ok()) << c.name << ": " << made.error().text();
      EXPECT_EQ((*made)->bytes(), c.text) << c.name;
    } else {
      ASSERT_FALSE(checked.ok()) << c.name;
      EXPECT_EQ(checked.error().text(), c.error) << c.name;
      ASSERT_FALSE(made.ok()) << c.name;
      EXPECT_EQ(made.error().text(), c.error) << c.name;
    }
  }
}

TEST(Password, TakeWipesTheCallersTextEitherWay) {
  // At 59 bytes the text is longer than the in-object buffer of the common std::string
  // implementations, so it sits on the heap.
  std::string accepted = "una password lunga abbastanza da non stare nel buffer corto";
  const char* buffer = accepted.data();
  const std::size_t size = accepted.size();
  auto made = Password::take(accepted);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ((*made)->bytes(), "una password lunga abbastanza da non stare nel buffer corto");
  EXPECT_TRUE(accepted.empty());
  // The heap buffer the caller's string used keeps its allocation: its old bytes are zeros now.
  EXPECT_EQ(std::string(buffer, size), std::string(size, '\0'));

  std::string refused = "x'" + std::string(64, 'a') + "'";
  EXPECT_FALSE(Password::take(refused).ok());
  EXPECT_TRUE(refused.empty());
}

TEST(Password, SharedCopiesKeepTheSecretUntilTheLastDrop) {
  auto made = Password::make("segreto condiviso");
  ASSERT_TRUE(made.ok());
  SharedPassword session = *made;
  SharedPassword archive = session;
  // Two holders remain, made and archive, so the buffer has not been wiped when bytes() reads it.
  session.reset();
  EXPECT_EQ(archive->bytes(), "segreto condiviso");
}

// GoogleTest builds a new fixture object for each test, so archives are not shared between tests.
// The tests pass connect_key false where they go on to write and true where they only read.
class Keyed : public ::testing::Test {
 protected:
  std::string create(const std::string& name, const Password* password) {
    const std::string path = dir.file(name);
    touch(path);
    auto db = connect_key(path, false, password);
    EXPECT_TRUE(db.ok()) << db.error().text();
    EXPECT_TRUE(writable(*db).ok());
    EXPECT_TRUE(create_version1(*db).ok());
    return path;
  }

  TempDir dir;
};

TEST_F(Keyed, CipherSettingsAreAppliedAndChecked) {
  auto password = Password::make("segreto");
  ASSERT_TRUE(password.ok());
  const std::string path = create("k.velmoranotes", password->get());
  auto db = connect_key(path, true, password->get());
  ASSERT_TRUE(db.ok()) << db.error().text();
  // This literal is separate from kCipherVersion: a library change needs both updated.
  EXPECT_EQ(testing::text_of(*db, "PRAGMA cipher_version"), "4.14.0 community");
  EXPECT_EQ(testing::text_of(*db, "PRAGMA cipher_status"), "1");
  // SQLite reports temp_store=MEMORY as 2.
  EXPECT_EQ(testing::int_of(*db, "PRAGMA temp_store"), 2);
  EXPECT_EQ(testing::int_of(*db, "PRAGMA user_version"), 1);
}

TEST_F(Keyed, WrongPasswordDamagedOrPlainFileIsRefusedAtOpen) {
  auto right = Password::make("giusta");
  auto wrong = Password::make("sbagliata");
  ASSERT_TRUE(right.ok() && wrong.ok());
  const std::string keyed = create("k.velmoranotes", right->get());
  const std::string plain = create("p.velmoranotes", nullptr);

  const std::string damaged = dir.file("d.velmoranotes");
  std::string bytes = testing::read_file(keyed);
  // Changes bytes 100 to 163, all inside page 1, and leaves the first 16, where SQLCipher keeps
  // the salt, as they were. The derived key is therefore still the right one, and it is the page's
  // own integrity check that fails.
  for (std::size_t i = 0; i < 64; ++i) bytes[100 + i] = static_cast<char>(bytes[100 + i] ^ 0x5a);
  testing::write_file(damaged, bytes);

  const std::string message = "Password non valida oppure archivio cifrato danneggiato/incompatibile";
  // One message covers all three cases, since configure() maps SQLITE_NOTADB from the first read
  // to it whatever the cause.
  for (const auto& [path, password] : {std::pair{keyed, wrong->get()}, std::pair{plain, right->get()},
                                       std::pair{damaged, right->get()}}) {
    auto db = connect_key(path, true, password);
    ASSERT_FALSE(db.ok()) << path;
    EXPECT_EQ(db.error().text(), message) << path;
  }
  // The refused attempts changed nothing: the right password still opens the file.
  auto db = connect_key(keyed, true, right->get());
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(testing::int_of(*db, "PRAGMA user_version"), 1);
}

// Another process in the middle of a commit holds the file for a moment: the first read waits
// for it like any other read, and a busy file is never taken for a wrong password.
TEST_F(Keyed, FileBusyInAnotherCommitIsNotAWrongPassword) {
  auto right = Password::make("giusta");
  ASSERT_TRUE(right.ok());
  const std::string path = create("k.velmoranotes", right->get());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // SQLite connections must not be carried across a fork, so child and parent each open their own
  // afterwards.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto db = connect_key(path, false, right->get());
    // BEGIN EXCLUSIVE takes the lock at once, and WHERE 0 matches no row, so the data stays as it
    // was. _exit skips destructors, so the child does not clean up objects it inherited from the
    // parent, dir among them.
    if (!db.ok() || !db->exec("BEGIN EXCLUSIVE; UPDATE archive_meta SET archive_id='x' WHERE 0;").ok()) ::_exit(1);
    if (::write(ready[1], "x", 1) != 1) ::_exit(2);
    ::usleep(300'000);
    ::_exit(db->exec("COMMIT").ok() ? 0 : 3);
  }
  ::close(ready[1]);
  // With the parent's copy of the write end closed, a child that dies early makes read() return 0;
  // otherwise the parent would wait forever.
  char byte = 0;
  const bool holding = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  auto db = holding ? connect_key(path, true, right->get()) : Result<Connection>(Error::message("no child"));
  int status = 0;
  // Reached whether or not the child got the lock, so it is reaped before the checks below can end
  // the test.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child exits with 1 if opening or locking failed, 2 for the pipe and 3 for COMMIT.
  ASSERT_TRUE(holding && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(db.ok()) << db.error().text();
  EXPECT_EQ(testing::int_of(*db, "PRAGMA user_version"), 1);
}

}  // namespace
}  // namespace velmora::archive
