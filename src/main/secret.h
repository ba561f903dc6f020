// Secret: texts that may hold a password, and the process rules while one is held.
//
// Passwords reach the process in request bodies and command lines. Every buffer that held one
// is wiped before it is released, buffers that gather input grow without leaving freed copies
// behind, and from the first password on the process is kept out of core dumps.
// Thread rules: free functions and plain values; keep_out_of_core_dumps() may be called from
// any thread.
#pragma once

#include <string.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/canonical_json.h"

namespace velmora {

// Overwrites the characters of `text` (its whole capacity) with zeros and empties it.
inline void wipe(std::string& text) {
  text.resize(text.capacity());
  explicit_bzero(text.data(), text.size());
  text.clear();
}

// Wipes every string of `value`, member names included; objects are left without members.
// Iterative, so any depth is safe.
void wipe_strings(Json& value);

// Keeps the process out of core dumps (and out of reach of other processes' debuggers) for the
// rest of its life. Copies of a password outlive its holder in places no wipe reaches (the
// JSON reader's buffers, SQLCipher's key derivation, freed blocks of the allocator), so the
// process never becomes dumpable again once a password has entered it.
void keep_out_of_core_dumps();

class Secret {
 public:
  Secret() = default;
  // Takes the text over and wipes the source buffer.
  explicit Secret(std::string& source) : value_(source) { wipe(source); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(value_); }

  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

// Input gathered piece by piece, as a request body or a command line arrives. The pieces go into
// fixed blocks that are never reallocated, so no freed copy of a prefix is left behind; take()
// joins them once into a string of exactly the final size. Every block is wiped when dropped.
class PieceBuffer {
 public:
  PieceBuffer() = default;
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;
  ~PieceBuffer() { clear(); }

  void append(const char* data, std::size_t size);
  std::size_t size() const { return size_; }
  // The text gathered so far; the buffer is empty (and wiped) afterwards.
  std::string take();
  // Wipes and drops everything gathered.
  void clear();

 private:
  static constexpr std::size_t kBlockBytes = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t size_ = 0;
};

}  // namespace velmora
