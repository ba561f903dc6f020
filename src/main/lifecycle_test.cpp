#include "main/lifecycle.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velmora {
namespace {

TEST(Lifecycle, CloseHandshakeTransitions) {
  int emitted = 0;
  Lifecycle lifecycle([&] { ++emitted; });
  EXPECT_EQ(lifecycle.state(), CloseState::kIdle);

  lifecycle.frontend_ready();  // nothing is waiting
  EXPECT_EQ(emitted, 0);

  lifecycle.request_close();
  lifecycle.request_close();  // a second close while closing sends nothing
  EXPECT_EQ(lifecycle.state(), CloseState::kClosing);
  EXPECT_EQ(emitted, 1);

  lifecycle.frontend_ready();  // the editor registered late: the event comes again
  EXPECT_EQ(emitted, 2);
  EXPECT_FALSE(lifecycle.allow_quit());
  EXPECT_EQ(emitted, 2);

  lifecycle.cancel_close();
  EXPECT_EQ(lifecycle.state(), CloseState::kIdle);
  EXPECT_FALSE(lifecycle.allow_quit());  // Quit while idle starts a new handshake
  EXPECT_EQ(emitted, 3);

  lifecycle.approve_exit();
  EXPECT_TRUE(lifecycle.allow_quit());
  lifecycle.request_close();  // the exit is under way: no further event
  lifecycle.frontend_ready();
  EXPECT_EQ(emitted, 3);
  EXPECT_EQ(lifecycle.state(), CloseState::kExitApproved);
}

TEST(Lifecycle, ConcurrentCloseRequestsEmitOnce) {
  std::atomic<int> emitted{0};
  Lifecycle lifecycle([&] { ++emitted; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { lifecycle.request_close(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(emitted.load(), 1);
}

}  // namespace
}  // namespace velmora
