// The main queue against a GLib main context of its own (no display needed): tasks run on the
// context's thread, and once the queue is closed every task it ever admitted has run or gone.
#include "platform/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "main/worker_pool.h"

namespace velmora::platform {
namespace {

// A context owned by the test thread, which plays the main thread.
class Context {
 public:
  Context() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~Context() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  GMainContext* get() const { return context_; }
  void run_ready() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }

 private:
  GMainContext* context_;
};

TEST(MainQueue, RunsTasksOnTheContextThreadAndNeverInsidePost) {
  Context context;
  MainQueue queue(context.get());
  std::thread::id ran_on;
  std::thread poster([&] { ASSERT_TRUE(queue.post([&] { ran_on = std::this_thread::get_id(); }).ok()); });
  poster.join();
  bool inline_ran = false;
  ASSERT_TRUE(queue.post([&] { inline_ran = true; }).ok());
  EXPECT_FALSE(inline_ran);
  context.run_ready();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(inline_ran);
  queue.close();
}

TEST(MainQueue, ClosingDropsQueuedTasksAndReleasesTheirWaiters) {
  Context context;
  MainQueue queue(context.get());
  // A worker asks the main thread for a value, as a command does for a dialog.
  std::atomic<bool> ran{false};
  std::atomic<bool> posted{false};
  Result<int> answer = Error::message("not yet");
  std::thread worker([&] {
    OneShot<int> channel;
    auto sender = std::make_shared<OneShot<int>::Sender>(channel.sender());
    ASSERT_TRUE(queue.post([sender = std::move(sender), &ran] {
      ran = true;
      sender->send(1);
    }).ok());
    posted = true;
    answer = channel.receive();
  });
  while (!posted.load()) std::this_thread::yield();
  queue.close();  // the loop has ended: the task is dropped, not run
  worker.join();
  EXPECT_FALSE(ran);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text(), kOneShotClosed);
  const Status late = queue.post([&] { ran = true; });
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(), kMainLoopGone);
  context.run_ready();
  EXPECT_FALSE(ran);
}

// Counts the tasks that exist: made by a poster, gone when run, dropped or refused.
struct Counted {
  explicit Counted(std::atomic<int>& alive) : alive(alive) { alive.fetch_add(1); }
  ~Counted() { alive.fetch_sub(1); }
  std::atomic<int>& alive;
};

TEST(MainQueue, NoTaskAdmittedWhileClosingOutlivesTheClose) {
  // Posters keep posting while the loop makes its final pass. Whatever post() admitted must be
  // run or dropped by the time close() returns; a task left in the context would leave the
  // worker that waits for it waiting for good.
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> alive{0};
    std::atomic<int> admitted{0};
    std::atomic<bool> stop{false};
    Context context;
    MainQueue queue(context.get());
    std::vector<std::thread> posters;
    for (int i = 0; i < 2; ++i) {
      posters.emplace_back([&] {
        while (!stop.load()) {
          auto task = std::make_shared<Counted>(alive);
          if (queue.post([task = std::move(task)] {}).ok()) admitted.fetch_add(1);
        }
      });
    }
    while (admitted.load() < 20) context.run_ready();
    queue.close();
    stop = true;
    for (auto& poster : posters) poster.join();
    // Nobody runs the context any more: nothing may be waiting in it.
    ASSERT_EQ(alive.load(), 0) << "round " << round;
    ASSERT_FALSE(g_main_context_pending(context.get())) << "round " << round;
  }
}

}  // namespace
}  // namespace velmora::platform
