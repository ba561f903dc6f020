// The order in which a process ends: the main loop's last drain, then the worker pool, then the
// command table and the backend. A host whose main loop holds every task until it ends plays
// the window.
#include "main/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "core/unique.h"
#include "main/inline_host.h"

namespace velmora {
namespace {

const std::string kUnknown = diagnostics::coded(diagnostics::Code::kStorageUnknown);

// A main loop that is busy until it ends: tasks wait in it, and its end drops them unrun.
class EndingHost : public InlineHost {
 public:
  Status post_main(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    if (closed_) return Error::message("main loop gone");
    tasks_.push_back(std::move(task));
    posted_.notify_all();
    return ok_status();
  }

  void wait_for_tasks(std::size_t count) {
    std::unique_lock lock(mutex_);
    posted_.wait(lock, [&] { return tasks_.size() >= count; });
  }
  // The loop's final drain.
  void close() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
};

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest()
      : runtime_(std::make_unique<Runtime>(
            host_, std::make_shared<Backend>((std::filesystem::temp_directory_path() / ("runtime_test." + unique())).string()),
            lifecycle_, 2, nullptr)) {}

  // Dispatches a request whose worker waits for a dialog on the main loop.
  std::future<Reply> ask_for_dialog() {
    auto answered = std::make_shared<std::promise<Reply>>();
    auto future = answered->get_future();
    runtime_->commands().dispatch(Request{"archive_action", "application/json", R"({"kind":"open","session":"s","revision":1})"},
                                  [answered](Reply reply) { answered->set_value(std::move(reply)); });
    return future;
  }

  EndingHost host_;
  Lifecycle lifecycle_{[] {}};
  std::unique_ptr<Runtime> runtime_;
};

TEST_F(RuntimeTest, TheTableOutlivesEveryCommandStillRunning) {
  auto answer = ask_for_dialog();
  host_.wait_for_tasks(1);  // a worker now waits for the main loop
  // The process ends while that worker still waits: the runtime goes first, then the loop's
  // final drain releases the worker, whose answer still passes through the command table.
  std::thread ending([&] { runtime_.reset(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  host_.close();
  ending.join();
  const Reply reply = answer.get();
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, kOneShotClosed);
}

TEST_F(RuntimeTest, AfterTheLoopEndedCommandsAnswerInsteadOfWaiting) {
  host_.close();
  Reply reply = ask_for_dialog().get();
  EXPECT_EQ(reply.body, "main loop gone");
  runtime_->stop();
  runtime_->stop();  // idempotent
  // No worker takes commands any more; direct ones still answer.
  std::promise<Reply> refused;
  runtime_->commands().dispatch(Request{"archive_info", "application/json", "{}"},
                                [&](Reply r) { refused.set_value(std::move(r)); });
  reply = refused.get_future().get();
  EXPECT_EQ(reply.body, kUnknown);
  std::promise<Reply> direct;
  runtime_->commands().dispatch(Request{"cancel_close", "application/json", "{}"},
                                [&](Reply r) { direct.set_value(std::move(r)); });
  EXPECT_EQ(direct.get_future().get().body, "null");
}

}  // namespace
}  // namespace velmora
