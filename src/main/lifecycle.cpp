#include "main/lifecycle.h"

namespace velmora {

void Lifecycle::request_close() {
  auto expected = CloseState::kIdle;
  if (!state_.compare_exchange_strong(expected, CloseState::kClosing)) return;
  if (emit_) emit_();
}

void Lifecycle::frontend_ready() {
  if (state_.load() == CloseState::kClosing && emit_) emit_();
}

bool Lifecycle::allow_quit() {
  if (state_.load() == CloseState::kExitApproved) return true;
  request_close();
  return false;
}

}  // namespace velmora
