/*
 * Exercises Storage::access with bodies that never use the backend, so only the lock, the
 * poisoning and the passing of texts decide the outcome. The one-shot channel and the worker pool
 * are checked here too, with real threads that are joined before the results are read.
 */
#include "main/storage.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "main/worker_pool.h"

namespace velmora {
namespace {

const std::string kUnknown = diagnostics::coded(diagnostics::Code::kStorageUnknown);

TEST(StorageAccess, PassesValuesAndErrorTexts) {
  Storage storage(std::make_shared<Backend>("/nonexistent/velmora-storage-test"));
  auto value = storage.access([](Backend&) -> Result<Json> { return Json{{"a", 1}}; });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ((*value)["a"], 1);
  // Without a password in play, an uncoded text reaches the editor unchanged.
  auto failed = storage.access([](Backend&) -> Result<Json> { return Error::message("Lezione mancante"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "Lezione mancante");
}

TEST(StorageAccess, FatalFailurePoisonsEveryLaterCall) {
  Storage storage(std::make_shared<Backend>("/nonexistent/velmora-storage-test"));
  // The exception does not leave access(): it comes back as the coded text and sets the flag that
  // the next call meets.
  auto thrown = storage.access([](Backend&) -> Result<Json> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().text(), kUnknown);
  EXPECT_TRUE(storage.poisoned());

  // The error text alone would not show that the body was skipped, since a body that throws gets
  // the same text.
  bool ran = false;
  auto later = storage.access([&](Backend&) -> Result<Json> {
    ran = true;
    return Json(nullptr);
  });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().text(), kUnknown);
}

TEST(StorageAccess, BodiesNeverOverlap) {
  Storage storage(std::make_shared<Backend>("/nonexistent/velmora-storage-test"));
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        (void)storage.access([&](Backend&) -> Result<Json> {
          // fetch_add returns the count before the addition: 0 for a body alone inside, 1 or more
          // while another has not left.
          if (inside.fetch_add(1) != 0) ++overlaps;
          // Giving up the processor between the add and the subtract widens the gap in which a
          // second body could enter.
          std::this_thread::yield();
          inside.fetch_sub(1);
          return Json(nullptr);
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(OneShotChannel, DeliversOnceOrReportsAClosedSender) {
  OneShot<int> delivered;
  // The thread has ended before receive() runs, so the value must outlive its sender in the shared
  // state.
  std::thread([sender = delivered.sender()]() mutable { sender.send(42); }).join();
  auto value = delivered.receive();
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 42);

  OneShot<int> dropped;
  { auto sender = dropped.sender(); }  // gone without a message
  auto closed = dropped.receive();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().text(), kOneShotClosed);
}

TEST(WorkerPoolTest, RunsQueuedTasksBeforeJoining) {
  std::atomic<int> done{0};
  {
    // The destructor at the end of this block joins the workers, so the count read below is final.
    WorkerPool pool(2);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.post([&] { ++done; }));
  }
  EXPECT_EQ(done.load(), 20);
}

}  // namespace
}  // namespace velmora
