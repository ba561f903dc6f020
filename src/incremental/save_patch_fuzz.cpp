// Fuzzes save_patch with the editor's patch text on a small archive of the standard notebook.
// A refused patch must leave the archive as it was; an accepted one must leave an archive that
// verifies deep, index included, and holds the metadata the state remembers. After an accepted
// patch the next input starts again from the pristine archive.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "incremental/metadata.h"
#include "incremental/notebook_builders.h"
#include "incremental/save_patch.h"
#include "incremental/verify.h"

namespace {

using namespace velmora;
using namespace velmora::incremental;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Bench {
 public:
  Bench() : path_(dir_.file("fuzz.velmoranotes")) {
    const std::string seed = dir_.file("seed.velmoranotes");
    if (!testing::make_snapshot_archive(seed, testing::standard_notebook()).ok()) fail("cannot make the archive");
    {
      auto upgraded = testing::open_archive(seed);  // upgrades to the incremental format
      if (!upgraded.ok()) fail("cannot upgrade the archive: " + upgraded.error().text());
    }
    pristine_ = read_all(seed);
  }

  void reset() {
    archive_.reset();
    {
      std::ofstream out(path_, std::ios::binary | std::ios::trunc);
      out << pristine_;
    }
    auto opened = testing::open_archive(path_);
    if (!opened.ok()) fail("cannot open the archive: " + opened.error().text());
    archive_.emplace(std::move(opened).value());
  }

  void run(std::string_view patch) {
    if (!archive_) reset();
    OpenedArchive& archive = *archive_;
    ArchiveHooks hooks{
        .check_identity = [] { return ok_status(); },
        .checkpoint = [] { return ok_status(); },  // the copy beside the archive is not under test here
        .sync_file = [] { return ok_status(); },
    };
    const std::int64_t generation = archive.state.generation;
    const Status saved = save_patch(archive.db, archive.state, hooks, patch, archive.state.session,
                                    archive.state.revision + 1);
    if (!saved.ok()) {
      auto stored = archive::query_int(archive.db, "SELECT generation FROM archive_meta");
      if (!stored.ok() || stored->value_or(-1) != generation || archive.state.generation != generation) {
        fail("a refused patch changed the archive: " + saved.error().text());
      }
      return;
    }
    auto verified = verify(archive.db, VerifyOptions{.deep = true, .search = true});
    if (!verified.ok()) fail("an accepted patch left an archive that does not verify: " + verified.error().text());
    auto stored = read_metadata_text(archive.db);
    if (!stored.ok() || *stored != archive.state.document) fail("the stored metadata is not the state's");
    archive_.reset();  // the next input starts from the pristine archive
  }

 private:
  testing::TempDir dir_;
  std::string path_;
  std::string pristine_;
  std::optional<OpenedArchive> archive_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Bench bench;
  bench.run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
