#include "platform/main_queue.h"

namespace velmora::platform {

struct MainQueue::Posted {
  std::function<void()> task;
  std::shared_ptr<State> state;  // the queue may be gone by the time GLib drops the task
};

gboolean MainQueue::run(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  if (posted->state->open.load()) posted->task();
  return G_SOURCE_REMOVE;
}

void MainQueue::drop(gpointer data) { std::unique_ptr<Posted>(static_cast<Posted*>(data)); }

Status MainQueue::post(std::function<void()> task) {
  std::lock_guard lock(state_->admission);
  if (!state_->open.load()) return Error::message(kMainLoopGone);
  auto posted = std::make_unique<Posted>(Posted{std::move(task), state_});
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // GLib owns the task from here and drops it through drop().
  g_source_set_callback(source, &MainQueue::run, posted.release(), &MainQueue::drop);
  g_source_attach(source, context_);
  g_source_unref(source);
  return ok_status();
}

void MainQueue::close() {
  {
    std::lock_guard lock(state_->admission);
    state_->open.store(false);
  }
  // Every task admitted before the line above is attached by now; one pass over what is ready
  // drops them all.
  while (g_main_context_iteration(context_, FALSE)) {
  }
}

}  // namespace velmora::platform
