/*
 * Checks digests against fixed values, streaming against the one-shot call, and the shape test at
 * its edges of length, case and alphabet.
 */
#include "core/sha256.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Sha256, KnownDigestsOneShotAndStreaming) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string million(1'000'000, 'a');
  EXPECT_EQ(sha256_hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  Sha256 streaming;
  // 4093 is not a multiple of SHA-256's 64-byte block, so pieces straddle blocks; substr cuts the
  // last one to 1308 bytes.
  for (std::size_t i = 0; i < million.size(); i += 4093) streaming.update(million.substr(i, 4093));
  EXPECT_EQ(streaming.hex(), sha256_hex(million));
}

TEST(Sha256, ContentHashShape) {
  EXPECT_TRUE(is_content_hash(sha256_hex("x")));
  EXPECT_FALSE(is_content_hash(std::string(63, 'a')));
  EXPECT_FALSE(is_content_hash(std::string(65, 'a')));
  EXPECT_FALSE(is_content_hash(std::string(64, 'A')));
  EXPECT_FALSE(is_content_hash(std::string(64, 'g')));
}

}  // namespace
}  // namespace velmora
