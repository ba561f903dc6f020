#include "main/navigation.h"

#include <gtest/gtest.h>

namespace velmora::navigation {
namespace {

struct Case {
  const char* url;
  bool allowed;
};

TEST(NavigationAllowed, OnlyTheApplicationPageOnItsOrigin) {
  const auto origin = parse(kApplicationOrigin);
  ASSERT_TRUE(origin);
  const Case cases[] = {
      {"velmora://localhost/", true},
      {"velmora://localhost", true},
      {"velmora://localhost/index.html", true},
      {"velmora://localhost/#top", true},
      {"velmora://localhost/index.html#section?x", true},  // a fragment is not examined
      {"VELMORA://LOCALHOST/", true},                       // scheme and host compare case-insensitively
      {"velmora://localhost/?x", false},
      {"velmora://localhost/index.html?x", false},
      {"velmora://localhost/?", false},  // an empty query is still a query
      {"velmora://localhost/index.html?", false},
      {"velmora://localhost/other.html", false},
      {"velmora://localhost/assets/app.js", false},
      {"velmora://localhost/index.html/", false},
      {"velmora://user@localhost/", false},
      {"velmora://:secret@localhost/", false},
      {"velmora://user:secret@localhost/index.html", false},
      {"velmora://localhost:8080/", false},  // a scheme without default port only matches no port
      {"velmora://evil.example/", false},
      {"velmora:///index.html", false},
      {"velmora:index.html", false},
      {"https://localhost/index.html", false},
      {"ipc://localhost/", false},
      {"file:///index.html", false},
      {"about:blank", false},
      {"javascript:alert(1)", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(c.url, *origin), c.allowed) << c.url;
}

TEST(NavigationAllowed, SecondOriginAndDefaultPorts) {
  const auto origin = *parse(kApplicationOrigin);
  const auto dev = parse("http://localhost/");
  EXPECT_TRUE(allowed("http://localhost:80/index.html", origin, dev));
  EXPECT_TRUE(allowed("http://localhost/", origin, dev));
  EXPECT_FALSE(allowed("http://localhost:8080/", origin, dev));
  EXPECT_FALSE(allowed("https://localhost/", origin, dev));
  EXPECT_FALSE(allowed("http://localhost/?q", origin, dev));
  EXPECT_FALSE(allowed("http://localhost/", origin));  // no second origin given
}

TEST(NavigationParse, RefusesMalformedPortsAndSchemes) {
  for (const char* text : {"velmora://localhost:99999/", "velmora://localhost:8a/", "1abc://x/", "://x/", "x y://z/"}) {
    EXPECT_FALSE(parse(text)) << text;
  }
  const auto url = parse("https://[::1]:8443/a?b#c");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a");
  EXPECT_EQ(url->query, "b");
  EXPECT_EQ(url->fragment, "c");
}

}  // namespace
}  // namespace velmora::navigation
