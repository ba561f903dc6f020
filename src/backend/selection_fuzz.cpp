// Fuzzes the reading of the selection file ("active-archive.json"): any content gives a path or
// one of the selection's own refusals.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backend/backend.h"
#include "core/unique.h"

namespace {

// Each input overwrites one selection file in a temporary directory that lasts for the whole
// process, and a single long-lived backend then reads it back.
struct Bench {
  Bench() : dir(std::filesystem::temp_directory_path() / ("velmora-selection-fuzz-" + velmora::unique())) {
    std::filesystem::create_directories(dir);
  }
  ~Bench() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path dir;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Bench bench;
  // Built after `bench`, so destroyed before it: the directory outlives the backend that was given
  // its path.
  static velmora::backend::Backend backend(bench.dir.string(), std::make_shared<velmora::backend::BackupPort>());
  {
    // The inner scope closes the stream, flushing the bytes before `selected_path` reads them.
    std::ofstream out(bench.dir / velmora::backend::kSelectionFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto selected = backend.selected_path();
  // Errors are accepted outcomes; only success without a path aborts, even for a zero-byte input,
  // since the file was just written.
  if (selected.ok() && !*selected) {
    std::fprintf(stderr, "an existing selection file read as no selection\n");
    std::abort();
  }
  return 0;
}
