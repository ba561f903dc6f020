// The editor checks documents with the same rules before it sends them. Both sides run this one
// set of documents (testdata/documents, listed with the expected outcome in index.json), so a
// rule that drifts on either side shows up here as well as in the editor's tests.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/canonical_json.h"
#include "validation/validation.h"

namespace velmora::validation {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SharedDocuments, NativeRulesAgreeWithTheListedOutcome) {
  const std::string dir = VELMORA_SOURCE_DIR "/testdata/documents/";
  auto index = parse_json(read_file(dir + "index.json"));
  ASSERT_TRUE(index.ok()) << index.error().text();
  ASSERT_TRUE(index->is_array());
  ASSERT_GT(index->size(), 50u);
  for (const Json& entry : *index) {
    const std::string file = entry.at("file").get<std::string>();
    SCOPED_TRACE(file);
    const std::string text = read_file(dir + file);
    ASSERT_FALSE(text.empty());
    const Status result = validate(text);
    if (entry.contains("expectedPrefix")) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().text().rfind(entry.at("expectedPrefix").get<std::string>(), 0), 0u)
          << result.error().text();
    } else if (entry.at("expected").is_null()) {
      EXPECT_TRUE(result.ok()) << result.error().text();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().text(), entry.at("expected").get<std::string>());
    }
  }
}

}  // namespace
}  // namespace velmora::validation
