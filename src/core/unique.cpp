/*
 * Joins three parts that cover for each other: the process id separates running processes, the
 * time separates a later process that reuses an id, and the counter separates calls that read the
 * same clock value.
 */
#include "core/unique.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velmora {
namespace {

std::atomic<std::uint64_t> counter{0};

// Nanoseconds since the epoch as decimal text; 128 bits so that no date ever wraps.
std::string nanos_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Zero must leave here as well, since the loop below would produce no digits for it.
  if (nanos <= 0) return "0";
  unsigned __int128 value = static_cast<unsigned __int128>(nanos);
  std::string digits;
  while (value > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

}  // namespace

std::string unique() {
  // Relaxed order is enough: fetch_add still gives each caller its own number.
  const std::uint64_t count = counter.fetch_add(1, std::memory_order_relaxed);
  return std::to_string(static_cast<std::uint32_t>(::getpid())) + "-" + nanos_since_epoch() + "-" +
         std::to_string(count);
}

}  // namespace velmora
