/*
 * Runs external_link over a table of addresses, each with the text it should return or nothing for
 * a refusal. The accepted rows also fix the spelling that comes back.
 */
#include "platform/external_link.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora::platform {
namespace {

TEST(ExternalLink, OnlyWebPagesAndMailAddressesLeaveTheWindow) {
  struct Case {
    // A std::string can hold a NUL where a plain literal would end: the row built with length 22
    // has 20 characters of address, the NUL and an "x".
    std::string text;
    std::optional<std::string> opened;
  };
  // The last row is refused for its length alone: 20 characters plus 4096 exceed the limit of
  // 4096.
  const Case cases[] = {
      {"https://example.org/lezioni?x=1#due", "https://example.org/lezioni?x=1#due"},
      {"http://example.org", "http://example.org"},
      {"HTTPS://Example.org/", "https://Example.org/"},
      {"mailto:studente@example.org", "mailto:studente@example.org"},
      {"https://example.org/caf%C3%A8", "https://example.org/caf%C3%A8"},
      // Nothing named, or not a page or an address.
      {"https://", std::nullopt},
      {"https:///percorso", std::nullopt},
      {"mailto:", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"data:text/html,<b>x</b>", std::nullopt},
      {"velmora://localhost/", std::nullopt},
      {"smb://server/share", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"example.org", std::nullopt},
      {"", std::nullopt},
      // Characters a parser might guess around.
      {"https://example.org/a b", std::nullopt},
      {"https://example.org/\nfile:///etc", std::nullopt},
      {std::string("https://example.org/\0x", 22), std::nullopt},
      {"https://example.org/\x7f", std::nullopt},
      {"https://example.org/\xff", std::nullopt},
      {"https://example.org/" + std::string(4096, 'a'), std::nullopt},
  };
  // Comparing optionals checks refusal and returned text in one step.
  for (const auto& item : cases) EXPECT_EQ(external_link(item.text), item.opened) << item.text;
}

}  // namespace
}  // namespace velmora::platform
