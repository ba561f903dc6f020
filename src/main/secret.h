// Secret: a text that is wiped from memory when it is dropped (passwords from the editor).
#pragma once

#include <string.h>

#include <optional>
#include <string>

namespace velmora {

// Overwrites the characters of `text` (its whole capacity) with zeros and empties it.
inline void wipe(std::string& text) {
  text.resize(text.capacity());
  explicit_bzero(text.data(), text.size());
  text.clear();
}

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

}  // namespace velmora
