// The shape of the answers as the editor receives them: members in the order the command table
// lists them, read from the very bytes the dispatch sends (not from a re-sorted parse).
#include <string>
#include <vector>

#include "backend/backend_fixture.h"
#include "incremental/notebook_builders.h"

namespace velmora::backend::testing {
namespace {

using incremental::testing::patch;
using incremental::testing::png_bytes;

// Member names of the object at `pointer` in the answer text, in the order they were written.
std::vector<std::string> members(const std::string& body, const std::string& pointer = "") {
  const Answer value = Answer::parse(body, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(value.is_discarded()) << body;
  const Answer& object = pointer.empty() ? value : value.at(Answer::json_pointer(pointer));
  std::vector<std::string> names;
  for (const auto& item : object.items()) names.push_back(item.key());
  return names;
}

using Names = std::vector<std::string>;
const Names kArchiveInfo = {"kind",   "path",   "schemaVersion", "encrypted",
                            "locked", "cleanupPending", "legacyCleanupDetected"};
const Names kVerification = {"blocks", "bubbles", "anchors", "assetRefs", "assets", "byteLength"};

TEST(BackendAnswers, MembersComeInTheListedOrder) {
  TempDir tmp;
  Session s((tmp.path() / "data").string());

  const Reply loaded = s.call("load_workspace", {{"initialRaw", starter().dump()}});
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  EXPECT_EQ(members(loaded.body), (Names{"raw", "session", "info"}));
  EXPECT_EQ(members(loaded.body, "/info"), kArchiveInfo);
  const std::string session = parse_json(loaded.body).value()["session"];

  EXPECT_EQ(members(s.call("archive_info").body), kArchiveInfo);

  const Reply imported = s.raw("import_asset", "application/octet-stream", png_bytes());
  EXPECT_EQ(members(imported.body), (Names{"id", "mime", "width", "height", "byteLength"}));

  ASSERT_EQ(s.call("save_patch", at(session, 1, {{"raw", patch(nullptr, {})}})).status, 200);
  EXPECT_EQ(members(s.call("inspect_recovery").body), (Names{"backupAvailable", "message", "files"}));

  const Reply page = s.call("search_archive", at(session, 1, {{"query", "Primo"}, {"offset", 0}, {"limit", 10}}));
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(members(page.body), (Names{"items", "total", "offset", "generation"}));

  const Reply copied = s.call("archive_action", at(session, 1, {{"kind", "copy"}}),
                              (tmp.path() / "Copia.velmoranotes").string());
  ASSERT_EQ(copied.status, 200) << copied.body;
  EXPECT_EQ(members(copied.body), (Names{"alreadyOpen", "token", "raw", "path", "report"}));
  EXPECT_EQ(members(copied.body, "/report"), kVerification);
}

}  // namespace
}  // namespace velmora::backend::testing
