// The fault Env against real files in a fresh directory: it fails exactly the call it was told to,
// and a crash leaves exactly what was flushed.
#include "fs/fault_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace velmora::fs {
namespace {

namespace stdfs = std::filesystem;

class FaultEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "velmora-fault-env-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    stdfs::remove_all(dir_, ignored);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  bool exists(const std::string& name) const { return stdfs::exists(stdfs::symlink_status(path(name))); }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A file with `bytes` that the crash model takes as durable (written and flushed, entry flushed).
  void durable(const std::string& name, const std::string& bytes) {
    auto fd = env_.open(path(name), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd.ok());
    ASSERT_TRUE(env_.write(fd->get(), bytes).ok());
    ASSERT_TRUE(env_.sync(fd->get()).ok());
    ASSERT_TRUE(env_.sync_dir(dir_).ok());
  }
  // Appends `bytes` to an existing file without flushing.
  void append(const std::string& name, const std::string& bytes) {
    auto fd = env_.open(path(name), O_WRONLY | O_APPEND);
    ASSERT_TRUE(fd.ok());
    ASSERT_TRUE(env_.write(fd->get(), bytes).ok());
  }

  FaultEnv env_;
  std::string dir_;
};

TEST_F(FaultEnvTest, FailsTheNthCallOfItsKindOnlyWithTheChosenErrno) {
  durable("a", "x");
  auto status_of = [](Result<UniqueFd> opened) -> Status {
    if (!opened.ok()) return std::move(opened).error();
    return ok_status();
  };
  auto name = [](const char* stem, int i) { return stem + std::to_string(i); };
  struct Case {
    Op op;
    int error;
    std::function<Status(int)> call;  // the i-th call of `op`
  };
  const Case cases[] = {
      {Op::kOpen, ENOSPC, [&](int i) { return status_of(env_.open(path(name("n", i)), O_WRONLY | O_CREAT | O_EXCL, 0600)); }},
      {Op::kWrite, ENOSPC, [&](int) { auto fd = env_.open(path("a"), O_WRONLY | O_APPEND); return env_.write(fd->get(), "y"); }},
      {Op::kSync, EIO, [&](int) { auto fd = env_.open(path("a"), O_RDONLY); return env_.sync(fd->get()); }},
      {Op::kSyncDir, EIO, [&](int) { return env_.sync_dir(dir_); }},
      {Op::kLink, EIO, [&](int i) { return env_.link(path("a"), path(name("k", i))); }},
      {Op::kUnlink, EIO, [&](int i) { return env_.unlink(path(name("l", i))); }},
      {Op::kRename, EIO, [&](int i) { return env_.rename(path(name("m", i)), path(name("r", i))); }},
      {Op::kMkdir, ENOSPC, [&](int i) { return env_.mkdir(path(name("d", i)), 0700); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(op_name(c.op));
    if (c.op == Op::kUnlink || c.op == Op::kRename) {
      const char* stem = c.op == Op::kUnlink ? "l" : "m";
      for (int i = 1; i <= 4; ++i) ASSERT_TRUE(env_.link(path("a"), path(name(stem, i))).ok());
    }
    env_.fail(c.op, 3, c.error);
    for (int i = 1; i <= 4; ++i) {
      const Status status = c.call(i);
      if (i == 3) {
        ASSERT_FALSE(status.ok());
        EXPECT_TRUE(status.error().is_io());
        EXPECT_EQ(status.error().code(), c.error);
      } else {
        EXPECT_TRUE(status.ok()) << "call " << i << ": " << status.error().text();
      }
    }
    EXPECT_EQ(env_.count(c.op), 4u);
    EXPECT_EQ(env_.failures(), 1u);
    env_.clear();
  }
  // The failed calls never reached the file system; the others did.
  EXPECT_FALSE(exists("n3"));
  EXPECT_TRUE(exists("n4"));
  EXPECT_FALSE(exists("d3"));
  EXPECT_TRUE(exists("d4"));
  EXPECT_TRUE(exists("r2"));
  EXPECT_FALSE(exists("r3"));
  EXPECT_FALSE(exists("k3"));
  EXPECT_TRUE(exists("k4"));
  EXPECT_TRUE(exists("l3"));  // not unlinked
  EXPECT_TRUE(exists("m3"));  // not renamed away
  EXPECT_EQ(read("a"), "xyyy");
}

TEST_F(FaultEnvTest, AFailedRenameOrLinkChangesNoName) {
  durable("from", "old");
  durable("to", "kept");
  env_.fail(Op::kRename, 1, EIO);
  const Status renamed = env_.rename(path("from"), path("to"));
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().code(), EIO);
  EXPECT_EQ(read("from"), "old");
  EXPECT_EQ(read("to"), "kept");

  env_.fail(Op::kLink, 1, ENOSPC);
  ASSERT_FALSE(env_.link(path("from"), path("linked")).ok());
  EXPECT_FALSE(exists("linked"));
  // Not sticky: the next call goes through.
  EXPECT_TRUE(env_.link(path("from"), path("linked")).ok());
}

TEST_F(FaultEnvTest, AStickyPlanFailsEveryLaterCallAndAFailedWriteLeavesHalf) {
  durable("a", "");
  auto fd = env_.open(path("a"), O_WRONLY);
  ASSERT_TRUE(fd.ok());
  env_.fail(Op::kWrite, 2, ENOSPC, /*sticky=*/true);
  EXPECT_TRUE(env_.write(fd->get(), "1234").ok());
  const Status full = env_.write(fd->get(), "abcdef");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().code(), ENOSPC);
  EXPECT_FALSE(env_.write(fd->get(), "z").ok());
  EXPECT_EQ(read("a"), "1234abc");  // the disk filled in the middle of the second write
  EXPECT_EQ(env_.failures(), 2u);
}

TEST_F(FaultEnvTest, CrashPutsBackTheContentOfTheLastFlush) {
  durable("synced", "flushed");
  append("synced", " and lost");
  durable("flushed-twice", "one");
  append("flushed-twice", " two");
  {
    auto fd = env_.open(path("flushed-twice"), O_WRONLY);
    ASSERT_TRUE(env_.sync(fd->get()).ok());
  }
  append("flushed-twice", " three");
  durable("truncated", "whole");
  ASSERT_TRUE(env_.open(path("truncated"), O_WRONLY | O_TRUNC).ok());
  durable("untouched", "same");
  {
    // Written behind the Env's back: not its business.
    std::ofstream out(path("untouched"), std::ios::app);
    out << " plus";
  }

  ASSERT_TRUE(env_.crash().ok());
  EXPECT_EQ(read("synced"), "flushed");
  EXPECT_EQ(read("flushed-twice"), "one two");
  EXPECT_EQ(read("truncated"), "whole");
  EXPECT_EQ(read("untouched"), "same plus");
  // Nothing is tracked after a crash: a second one changes nothing.
  append("synced", "!");
  ASSERT_TRUE(env_.crash().ok());
  EXPECT_EQ(read("synced"), "flushed");
}

TEST_F(FaultEnvTest, CrashUndoesNamesWhoseDirectoryWasNotFlushed) {
  durable("target", "previous");
  durable("staged", "replacement");
  durable("linked-from", "l");
  // From here on the directory is never flushed.
  // A new file flushed but its entry not: gone.
  {
    auto fd = env_.open(path("new"), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(env_.write(fd->get(), "data").ok());
    ASSERT_TRUE(env_.sync(fd->get()).ok());
  }
  // A rename over a durable file: the old file comes back, the renamed one returns to its name.
  ASSERT_TRUE(env_.rename(path("staged"), path("target")).ok());
  // A link: removed. An empty new directory: removed.
  ASSERT_TRUE(env_.link(path("linked-from"), path("link")).ok());
  ASSERT_TRUE(env_.mkdir(path("folder"), 0700).ok());

  ASSERT_TRUE(env_.crash().ok());
  EXPECT_FALSE(exists("new"));
  EXPECT_EQ(read("target"), "previous");
  EXPECT_EQ(read("staged"), "replacement");
  EXPECT_FALSE(exists("link"));
  EXPECT_EQ(read("linked-from"), "l");
  EXPECT_FALSE(exists("folder"));
}

TEST_F(FaultEnvTest, NamesMadeDurableByADirectoryFlushSurviveACrash) {
  // The publication order: stage, flush the file, link, flush the directory, unlink the stage.
  {
    auto fd = env_.open(path("stage"), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(env_.write(fd->get(), "complete").ok());
    ASSERT_TRUE(env_.sync(fd->get()).ok());
  }
  ASSERT_TRUE(env_.link(path("stage"), path("final")).ok());
  ASSERT_TRUE(env_.sync_dir(dir_).ok());
  ASSERT_TRUE(env_.unlink(path("stage")).ok());
  // A file renamed into place but written after its last flush keeps the flushed bytes.
  durable("replace.tmp", "new");
  ASSERT_TRUE(env_.rename(path("replace.tmp"), path("replace")).ok());
  ASSERT_TRUE(env_.sync_dir(dir_).ok());
  append("replace", " unflushed");

  ASSERT_TRUE(env_.crash().ok());
  EXPECT_EQ(read("final"), "complete");
  EXPECT_FALSE(exists("stage"));
  EXPECT_EQ(read("replace"), "new");
  EXPECT_FALSE(exists("replace.tmp"));
}

TEST_F(FaultEnvTest, SettleTakesEverythingAsDurable) {
  durable("a", "one");
  append("a", " two");
  ASSERT_TRUE(env_.open(path("b"), O_WRONLY | O_CREAT | O_EXCL, 0600).ok());
  env_.settle();
  ASSERT_TRUE(env_.crash().ok());
  EXPECT_EQ(read("a"), "one two");
  EXPECT_TRUE(exists("b"));
}

TEST_F(FaultEnvTest, CrashAfterKillsTheProcessRightAfterTheNthCall) {
  durable("log", "head");
  for (const bool power_cut : {false, true}) {
    SCOPED_TRACE(power_cut ? "power cut" : "kill only");
    const pid_t pid = ::fork();
    if (pid == 0) {
      env_.crash_after(Op::kWrite, 2, power_cut);
      auto fd = env_.open(path("log"), O_WRONLY | O_APPEND);
      (void)env_.write(fd->get(), "+1");
      (void)env_.write(fd->get(), "+2");
      (void)env_.write(fd->get(), "+3");  // never reached
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // A killed process loses nothing the kernel already has; a power cut loses the unflushed.
    EXPECT_EQ(read("log"), power_cut ? "head" : "head+1+2");
    durable("log", "head");
  }
}

TEST_F(FaultEnvTest, AdmitCountsForeignCallsWithTheEnvsOwn) {
  durable("a", "");
  env_.fail(Op::kWrite, 2, ENOSPC);
  auto fd = env_.open(path("a"), O_WRONLY);
  EXPECT_TRUE(env_.write(fd->get(), "x").ok());
  const Status refused = env_.admit(Op::kWrite, path("db"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), ENOSPC);
  EXPECT_TRUE(env_.admit(Op::kSync, path("db")).ok());
  EXPECT_EQ(env_.count(Op::kWrite), 2u);
}

// The absolute path of an entry goes through the seam like its metadata: links and ".." are
// resolved, a missing entry is an error with its errno, and the fault Env fails it as a stat.
TEST_F(FaultEnvTest, CanonicalResolvesLinksAndFailsAsAStat) {
  durable("real", "x");
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(path("real").c_str(), path("sub/link").c_str()), 0);
  const std::string resolved_dir = stdfs::canonical(dir_).string();
  const auto resolved = env_.canonical(path("sub/../sub/link"));
  ASSERT_TRUE(resolved.ok()) << resolved.error().text();
  EXPECT_EQ(*resolved, resolved_dir + "/real");

  const auto missing = env_.canonical(path("sub/none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ENOENT);
  EXPECT_EQ(missing.error().text(), "realpath " + path("sub/none") + ": No such file or directory");

  env_.fail(Op::kStat, 1, EACCES);
  const auto refused = env_.canonical(path("real"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), EACCES);
  EXPECT_EQ(env_.failures(), 1u);
  EXPECT_TRUE(env_.canonical(path("real")).ok());
}

TEST(EnvTest, ScopedEnvSwapsTheProgramsEnvAndPutsItBack) {
  EXPECT_EQ(&env(), &posix_env());
  FaultEnv outer;
  {
    ScopedEnv scoped(outer);
    EXPECT_EQ(&env(), &outer);
    FaultEnv inner;
    {
      ScopedEnv nested(inner);
      EXPECT_EQ(&env(), &inner);
    }
    EXPECT_EQ(&env(), &outer);
  }
  EXPECT_EQ(&env(), &posix_env());
}

TEST(EnvTest, PosixErrorsNameTheOperationThePathAndCarryErrno) {
  const auto missing = posix_env().open("/nonexistent-velmora/x", O_RDONLY);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ENOENT);
  EXPECT_EQ(missing.error().text(), "open /nonexistent-velmora/x: No such file or directory");
  const Status link = posix_env().link("/nonexistent-velmora/a", "/nonexistent-velmora/b");
  EXPECT_EQ(link.error().text(), "link /nonexistent-velmora/a -> /nonexistent-velmora/b: No such file or directory");
  EXPECT_EQ(parent_dir("/a/b/"), "/a");
  EXPECT_EQ(parent_dir("/a"), "/");
  EXPECT_EQ(parent_dir("a"), ".");
  EXPECT_EQ(parent_dir("/"), std::nullopt);
}

}  // namespace
}  // namespace velmora::fs
