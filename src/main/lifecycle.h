// The close state of the process and the close handshake with the editor.
//
// The window never closes and the process never ends by itself while the editor may hold
// unsaved changes: every way of leaving turns into request_close, which asks the editor once to
// save ("velmora-save-before-exit"); only a successful exit_after_save approves the exit.
//
//   Idle --request_close--> Closing --exit_after_save ok--> ExitApproved
//     ^                        |
//     +------cancel_close------+      (cancel_close from any state stores Idle)
//
// Thread rules: the state is one sequentially consistent atomic byte, touched from the main
// thread (window, quit, signals) and from command threads; no lock is ever taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace velmora {

enum class CloseState : std::uint8_t { kIdle = 0, kClosing = 1, kExitApproved = 2 };

inline constexpr const char* kSaveBeforeExitEvent = "velmora-save-before-exit";

class Lifecycle {
 public:
  // `emit` sends "velmora-save-before-exit" to the editor's listeners; it may fail silently
  // (the editor then asks again through frontend_ready).
  explicit Lifecycle(std::function<void()> emit_save_before_exit) : emit_(std::move(emit_save_before_exit)) {}

  CloseState state() const { return state_.load(); }

  // Idle -> Closing and emits the event once; does nothing in any other state.
  void request_close();
  // Re-sends the event while Closing (a close requested before the editor listened).
  void frontend_ready();
  // Back to Idle from any state; a later close starts a new handshake.
  void cancel_close() { state_.store(CloseState::kIdle); }
  // The backend finished the exit: the process may end.
  void approve_exit() { state_.store(CloseState::kExitApproved); }
  // The run-loop rule for a quit request: true when the exit may go ahead; otherwise the quit
  // is refused and turned into request_close.
  bool allow_quit();

 private:
  std::atomic<CloseState> state_{CloseState::kIdle};
  std::function<void()> emit_;
};

}  // namespace velmora
