// MainQueue: tasks handed from any thread to the GLib main context that runs the window, until
// the loop's final drain.
//
// Guarantee: once close() has returned, every task ever admitted has either run or been dropped
// unrun — its destructor has run, so a worker waiting on a channel the task carries is released
// — and post() refuses. Admission and closing take the same lock: without it a task admitted
// just as the loop made its final pass would sit in the context for good, and the worker
// waiting for it would keep the worker pool from ever joining.
// Thread rules: post() from any thread (also from a task); close() on the thread that runs the
// context, once its loop has ended.
#pragma once

#include <glib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "core/result.h"

namespace velmora::platform {

inline constexpr const char* kMainLoopGone = "Ciclo principale dell’app non disponibile";

class MainQueue {
 public:
  // `context`: nullptr for the process's default main context.
  explicit MainQueue(GMainContext* context = nullptr) : state_(std::make_shared<State>()), context_(context) {}
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Queues `task` to run on the context's thread; kMainLoopGone once closed. A task never runs
  // inside post(), also when posted from the context's own thread.
  Status post(std::function<void()> task);
  // Refuses new tasks, then dispatches the context until nothing is ready; tasks still queued
  // are dropped unrun. Idempotent.
  void close();

 private:
  struct State {
    std::mutex admission;       // held while a task is admitted and while the queue closes
    std::atomic<bool> open{true};
  };
  struct Posted;
  static gboolean run(gpointer posted);
  static void drop(gpointer posted);

  std::shared_ptr<State> state_;
  GMainContext* context_;
};

}  // namespace velmora::platform
