// The fault VFS on real database files: it forwards and counts, fails exactly the chosen call,
// drops what was never synced, and kills the process after the chosen call.
#include "archive/fault_vfs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "archive/sqlite.h"
#include "core/unique.h"
#include "fs/fault_env.h"

namespace velmora::archive {
namespace {

using fault_vfs::Call;
using fault_vfs::Plan;

class FaultVfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fault_vfs::install().ok());
    fault_vfs::set_plan({});
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    fault_vfs::set_plan({});
    std::filesystem::remove_all(dir_);
  }

  // A database with table t(v) holding "before", written and synced with a rollback journal.
  Connection fresh(const std::string& synchronous = "FULL") {
    auto db = Connection::open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(db.ok());
    EXPECT_TRUE(db->exec("PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; CREATE TABLE IF NOT EXISTS "
                         "t(v TEXT); DELETE FROM t; INSERT INTO t VALUES('before');")
                    .ok());
    EXPECT_TRUE(db->exec("PRAGMA synchronous=" + synchronous).ok());
    return std::move(db).value();
  }

  static std::string values(const std::string& path) {
    // Read-write: a hot journal left by a crash is rolled back by the first reader that can.
    auto db = Connection::open(path, SQLITE_OPEN_READWRITE);
    if (!db.ok()) return "<open: " + db.error().text() + ">";
    auto check = query_text(*db, "PRAGMA integrity_check");
    if (!check.ok()) return "<check: " + check.error().text() + ">";
    if (check->value_or("") != "ok") return "<not intact: " + check->value_or("") + ">";
    auto text = query_text(*db, "SELECT group_concat(v, ',') FROM t");
    return text.ok() ? text->value_or("") : "<read: " + text.error().text() + ">";
  }

  std::filesystem::path dir_ = std::filesystem::temp_directory_path() / ("fault-vfs-" + unique());
  std::string path_ = (dir_ / "db.sqlite").string();
};

// Installed as the default, the VFS serves every later connection of the process, including one
// that meets a WAL database: its shared index must work, and the WAL's writes are still counted.
TEST_F(FaultVfsTest, AWalDatabaseOpensAndReturnsToARollbackJournal) {
  {
    Connection db = fresh();
    ASSERT_TRUE(db.exec("PRAGMA journal_mode=WAL").ok());
    fault_vfs::set_plan({});
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES('in the wal')").ok());
    EXPECT_GT(fault_vfs::count(Call::kWrite), 0u);
    auto mode = query_text(db, "PRAGMA journal_mode=DELETE");
    ASSERT_TRUE(mode.ok()) << mode.error().text();
    EXPECT_EQ(mode->value_or(""), "delete");
  }
  EXPECT_FALSE(std::filesystem::exists(path_ + "-wal"));
  EXPECT_EQ(values(path_), "before,in the wal");
}

// The program's Env is asked before each database write and sync: a fault Env failing the Nth
// one fails that database call, ENOSPC as a full disk, and the transaction rolls back whole.
TEST_F(FaultVfsTest, TheProgramsEnvCanFailADatabaseWriteOrSync) {
  const struct {
    fs::Op op;
    int error;
    int expected;  // the primary result code
  } cases[] = {
      {fs::Op::kWrite, ENOSPC, SQLITE_FULL},
      {fs::Op::kWrite, EIO, SQLITE_IOERR},
      {fs::Op::kSync, EIO, SQLITE_IOERR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(fs::op_name(c.op)) + " " + std::to_string(c.error));
    Connection db = fresh();
    fs::FaultEnv env;
    fs::ScopedEnv scoped(env);
    env.fail(c.op, 1, c.error);
    const Status failed = db.exec("INSERT INTO t VALUES('lost')");
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().is_sqlite());
    EXPECT_EQ(failed.error().code() & 0xff, c.expected) << failed.error().text();
    EXPECT_EQ(env.failures(), 1u);
    EXPECT_TRUE(db.exec("INSERT INTO t VALUES('kept')").ok());
    EXPECT_EQ(values(path_), "before,kept");
  }
}

TEST_F(FaultVfsTest, ForwardsAndCountsEveryCall) {
  Connection db = fresh();
  fault_vfs::set_plan({});
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES('after')").ok());
  EXPECT_GE(fault_vfs::count(Call::kWrite), 2u);  // journal and database
  EXPECT_GE(fault_vfs::count(Call::kSync), 2u);
  EXPECT_EQ(fault_vfs::failures(), 0u);
  EXPECT_EQ(values(path_), "before,after");
}

// Each kind of call, failed at every position a one-row commit reaches: the commit fails with
// the planned code or the file is as before, never damaged, and a retry without the fault works.
TEST_F(FaultVfsTest, FailedCallLeavesTheDatabaseIntactAndUsable) {
  struct Case {
    Call call;
    int code;
  };
  for (const Case c : {Case{Call::kWrite, SQLITE_FULL}, Case{Call::kWrite, SQLITE_IOERR_WRITE},
                       Case{Call::kSync, SQLITE_IOERR_FSYNC}, Case{Call::kTruncate, SQLITE_IOERR_TRUNCATE}}) {
    for (std::uint64_t nth = 1;; ++nth) {
      SCOPED_TRACE(::testing::Message() << "call " << static_cast<int>(c.call) << " nth " << nth);
      Connection db = fresh();
      fault_vfs::set_plan(Plan{.action = Plan::Action::kFail, .call = c.call, .nth = nth, .code = c.code});
      const Status written = db.exec("INSERT INTO t VALUES('after')");
      const bool reached = fault_vfs::failures() > 0;
      fault_vfs::set_plan({});
      if (!written.ok()) {
        EXPECT_TRUE(reached);
        EXPECT_EQ(written.error().code() & 0xff, c.code & 0xff) << written.error().text();
        ASSERT_TRUE(db.close().ok());
        EXPECT_EQ(values(path_), "before");
      } else {
        ASSERT_TRUE(db.close().ok());
        EXPECT_EQ(values(path_), "before,after");
      }
      Connection again = fresh();
      ASSERT_TRUE(again.exec("INSERT INTO t VALUES('retry')").ok());
      if (!reached) break;  // the commit made fewer calls of this kind than nth
      ASSERT_LT(nth, 50u);
    }
  }
}

TEST_F(FaultVfsTest, StickyFaultFailsEveryLaterCall) {
  Connection db = fresh();
  fault_vfs::set_plan(Plan{.action = Plan::Action::kFail, .call = Call::kWrite, .nth = 1, .code = SQLITE_FULL, .sticky = true});
  EXPECT_FALSE(db.exec("INSERT INTO t VALUES('a')").ok());
  EXPECT_FALSE(db.exec("INSERT INTO t VALUES('b')").ok());
  EXPECT_GE(fault_vfs::failures(), 2u);
  fault_vfs::set_plan({});
  EXPECT_TRUE(db.exec("INSERT INTO t VALUES('c')").ok());
  ASSERT_TRUE(db.close().ok());
  EXPECT_EQ(values(path_), "before,c");
}

TEST_F(FaultVfsTest, PowerCutDropsWhatWasNeverSynced) {
  {
    Connection db = fresh("OFF");  // commits without a single sync
    fault_vfs::set_plan({});
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES('unsynced')").ok());
    EXPECT_EQ(fault_vfs::count(Call::kSync), 0u);
  }
  EXPECT_EQ(values(path_), "before,unsynced");
  fault_vfs::drop_unsynced();
  EXPECT_EQ(values(path_), "before");

  {
    Connection db = fresh("FULL");
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES('synced')").ok());
  }
  fault_vfs::drop_unsynced();
  EXPECT_EQ(values(path_), "before,synced");
}

// A child killed after each sync of a commit, with its unsynced writes dropped: the database
// always opens intact, holding the state before or after the commit.
TEST_F(FaultVfsTest, CrashAfterTheNthSyncKeepsBeforeOrAfter) {
  std::set<std::string> seen;
  for (std::uint64_t nth = 1; nth <= 6; ++nth) {
    { Connection db = fresh(); }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto db = Connection::open(path_, SQLITE_OPEN_READWRITE);
      fault_vfs::set_plan(Plan{.action = Plan::Action::kCrash, .call = Call::kSync, .nth = nth, .power_cut = true});
      const bool ok = db.ok() && db->exec("PRAGMA synchronous=FULL; INSERT INTO t VALUES('after')").ok();
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string now = values(path_);
    EXPECT_TRUE(now == "before" || now == "before,after") << "sync " << nth << ": " << now;
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), SIGKILL);
      seen.insert(now);
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(now, "before,after");
    }
  }
  EXPECT_TRUE(seen.count("before")) << "no crash landed before the commit point";
}

}  // namespace
}  // namespace velmora::archive
