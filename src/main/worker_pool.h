// A small fixed pool of blocking worker threads and a one-shot channel.
//
// Command bodies run here, never on the main thread, so a long archive operation or a wait for
// a dialog never freezes the window. stop() (and the destructor) refuses new tasks and joins the
// threads after the tasks already queued have run.
// Thread rules: post() and OneShot are safe from any thread; stop() must not be called from a
// task of the pool itself.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"

namespace velmora {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; false once the pool is shutting down.
  bool post(std::function<void()> task);
  // Refuses further tasks, lets the queued ones run and joins the threads; idempotent.
  void stop();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  bool stopping_ = false;                     // guarded by mutex_
  std::vector<std::thread> threads_;
};

// One value sent once from one thread and received once on another. A sender destroyed without
// sending closes the channel, and the receiver gets kOneShotClosed instead of waiting forever.
inline constexpr const char* kOneShotClosed = "Canale chiuso senza risposta";

template <class T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool closed = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }

    void send(T value) {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(value);
        state_->closed = true;
      }
      state_->ready.notify_all();
      state_.reset();
    }

   private:
    void close() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
      }
      state_->ready.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  OneShot() : state_(std::make_shared<State>()) {}

  // The one sender of this channel; call once.
  Sender sender() { return Sender(state_); }

  // Blocks until the value arrives or the sender is gone.
  Result<T> receive() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->closed; });
    if (!state_->value) return Error::message(kOneShotClosed);
    return std::move(*state_->value);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora
