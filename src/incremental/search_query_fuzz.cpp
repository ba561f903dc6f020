// Fuzzes search queries on a small archive: the first two bytes choose the page, the rest is the
// user's text. Every text gets a page or a refusal; no text reaches FTS as an operator.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "incremental/notebook_builders.h"
#include "incremental/search_query.h"

namespace {

using namespace velmora;
using namespace velmora::incremental;

class Bench {
 public:
  Bench() {
    const std::string path = dir_.file("search.velmoranotes");
    if (!testing::make_snapshot_archive(path, testing::standard_notebook()).ok()) std::abort();
    auto opened = testing::open_archive(path);
    if (!opened.ok()) std::abort();
    archive_.emplace(std::move(opened).value());
  }
  OpenedArchive& archive() { return *archive_; }

 private:
  testing::TempDir dir_;
  std::optional<OpenedArchive> archive_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Bench bench;
  if (size < 2) return 0;
  // Mostly valid pages, with the edges and a little beyond them.
  const std::int64_t offset = data[0] == 255 ? -1 : data[0] >= 240 ? kMaxPageOffset - 1 + data[0] % 3 : data[0] % 8;
  const std::int64_t limit = static_cast<std::int64_t>(data[1] % (kMaxPageLimit + 2));
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  (void)tokens(text);
  OpenedArchive& archive = bench.archive();
  auto page = query(archive.db, text, offset, limit, archive.state.generation);
  if (page.ok() && static_cast<std::int64_t>(page->items.size()) > limit) {
    std::fprintf(stderr, "a page holds more hits than its limit\n");
    std::abort();
  }
  if (!page.ok() && page.error().is_sqlite() && page.error().code() != SQLITE_INTERRUPT) {
    std::fprintf(stderr, "a query text reached the index as syntax: %s\n", page.error().text().c_str());
    std::abort();
  }
  return 0;
}
