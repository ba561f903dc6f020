#include "main/secret.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

TEST(PieceBuffer, GathersAcrossBlocksAndJoinsOnce) {
  for (const std::size_t size : {0ul, 1ul, 65535ul, 65536ul, 65537ul, 200000ul}) {
    std::string expected;
    for (std::size_t i = 0; i < size; ++i) expected.push_back(static_cast<char>('a' + i % 26));
    PieceBuffer buffer;
    // Pieces of uneven sizes, as a stream delivers them.
    for (std::size_t at = 0, piece = 1; at < size; at += piece, piece = piece * 3 % 70001 + 1) {
      buffer.append(expected.data() + at, std::min(piece, size - at));
    }
    EXPECT_EQ(buffer.size(), size);
    const std::string text = buffer.take();
    EXPECT_EQ(text, expected) << size;
    EXPECT_EQ(text.capacity() <= std::max<std::size_t>(size, 15), true) << "sized once: " << text.capacity();
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.take(), "");
  }
}

TEST(WipeStrings, EmptiesEveryTextAndMemberNameAtAnyDepth) {
  Json value = {{"password", "segreto"}, {"list", {"uno", 2, {{"chiave-segreta", "due"}}}}, {"n", 3}};
  wipe_strings(value);
  EXPECT_EQ(value, Json::object());  // the names went with their members

  Json list = {"uno", {"due", "tre"}, true};
  wipe_strings(list);
  EXPECT_EQ(list, (Json{"", {"", ""}, true}));

  // A value built in memory may be deeper than any text the reader accepts.
  Json deep = Json::array();
  Json* innermost = &deep;
  for (int i = 0; i < 100000; ++i) {
    innermost->push_back(Json{{"k", "v"}});
    innermost->push_back("segreto");
    innermost->push_back(Json::array());
    innermost = &innermost->back();
  }
  wipe_strings(deep);
  ASSERT_EQ(deep.size(), 3u);
  EXPECT_EQ(deep[0], Json::object());
  EXPECT_EQ(deep[1], "");
  EXPECT_EQ(deep[2][1], "");
}

}  // namespace
}  // namespace velmora
