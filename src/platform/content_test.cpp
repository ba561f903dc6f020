/*
 * Checks the path lookup against a bundle of two small files, the media types against sample
 * names, and the security policy by searching its text for the directives it must and must not
 * hold.
 */
#include "platform/content.h"

#include <gtest/gtest.h>

namespace velmora::content {
namespace {

const unsigned char kIndex[] = "<!doctype html>";
const unsigned char kScript[] = "console.log(1)";
// sizeof counts the NUL that ends each literal, hence the minus one: kIndex takes 16 bytes and is
// served as 15.
const EmbeddedFile kFiles[] = {
    {"/index.html", {kIndex, sizeof kIndex - 1}},
    {"/assets/app.js", {kScript, sizeof kScript - 1}},
};

TEST(Content, FindsFilesAndServesIndexForTheRoot) {
  struct Case {
    const char* path;
    const char* found;  // nullptr: not found
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/../index.html", nullptr},
      {"//index.html", nullptr},
      {"/assets//app.js", nullptr},
      {"index.html", nullptr},
      {"/missing.js", nullptr},
  };
  for (const auto& c : cases) {
    const auto file = find(kFiles, c.path);
    // A null `found` turns the row into a refusal; otherwise the path of the returned file is
    // compared, which shows that "/" and "" lead to the index.
    if (c.found) {
      ASSERT_TRUE(file) << c.path;
      EXPECT_EQ(file->path, c.found);
    } else {
      EXPECT_FALSE(file) << c.path;
    }
  }
}

TEST(Content, MediaTypesByExtension) {
  EXPECT_EQ(media_type("/index.html"), "text/html; charset=utf-8");
  // Only the ending decides, so the "-abc" in the name changes nothing.
  EXPECT_EQ(media_type("/assets/index-abc.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(media_type("/a.css"), "text/css; charset=utf-8");
  EXPECT_EQ(media_type("/a.woff2"), "font/woff2");
  EXPECT_EQ(media_type("/a.svg"), "image/svg+xml");
  EXPECT_EQ(media_type("/a.bin"), "application/octet-stream");
}

TEST(Content, PolicyAllowsOnlyOurOriginAndTheCommandChannel) {
  const std::string policy(kContentSecurityPolicy);
  // Where a directive is listed with its semicolon, a further source added to it would break the
  // match.
  for (const char* directive :
       {"default-src 'self'", "script-src 'self';", "style-src 'self' 'unsafe-inline'", "img-src 'self' data: blob:",
        "font-src 'self'", "connect-src ipc: ipc://localhost;", "object-src 'none'", "frame-src 'none'"}) {
    EXPECT_NE(policy.find(directive), std::string::npos) << directive;
  }
  // Searching for "http" also covers "https", so no web address can enter the policy unnoticed.
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(policy.find("http"), std::string::npos);
}

}  // namespace
}  // namespace velmora::content
