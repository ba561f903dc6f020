/*
 * Checks the three-part form of the text and that four threads calling at once get no repeats.
 */
#include "core/unique.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace velmora {
namespace {

TEST(Unique, ProcessNanosAndCounterAndNeverRepeats) {
  const std::string text = unique();
  const auto first = text.find('-');
  const auto second = text.find('-', first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(text.substr(0, first), std::to_string(getpid()));
  // The bound catches a wrong unit: the same clock reading in microseconds would be a thousand
  // times smaller.
  EXPECT_GT(std::stoull(text.substr(first + 1, second - first - 1)), 1'600'000'000'000'000'000ull);

  std::set<std::string> seen;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Called before the lock is taken so that the threads really compete; the mutex guards
        // only the set.
        std::string u = unique();
        std::lock_guard lock(mutex);
        EXPECT_TRUE(seen.insert(u).second) << u;
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace velmora
