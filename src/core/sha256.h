// SHA-256 digests as 64 lower-case hexadecimal digits: the key of every image asset and the
// digest of every stored or compared JSON text.
//
// Thread rules: Sha256 is a single-owner object; sha256_hex is safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace velmora {

// Streaming digest: update() any number of times, then hex() once.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&&) noexcept = default;
  Sha256& operator=(Sha256&&) noexcept = default;
  ~Sha256() = default;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // Finishes the digest; the object must not be updated afterwards.
  std::string hex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

std::string sha256_hex(std::string_view bytes);

// True for exactly 64 characters, each a digit or a lower-case a to f.
bool is_content_hash(std::string_view text);

}  // namespace velmora
