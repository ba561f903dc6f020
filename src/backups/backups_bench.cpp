// A backup run of a medium and a large notebook archive, against its floor: a plain byte copy of
// the same archive file with a flush to disk. The run copies through the database, proves the
// copy (the archive layer's checks after writing and after reopening, and the content comparison
// with the archive), digests and records it; "ratio" is run time / floor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "archive/archive.h"
#include "backups/service.h"
#include "core/sha256.h"
#include "core/unique.h"
#include "fixtures/sample_notebook.h"
#include "validation/sample_notebook.h"

namespace velmora::backups {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The generated notebook with every asset replaced by a real PNG of its own (the generator's
// hashes name no bytes), so that the archive verifies image by image.
struct Notebook {
  std::string text;
  std::map<std::string, std::string> images;  // hash -> bytes
};

Notebook real_notebook(const validation::sample::Shape& shape) {
  Json document = validation::sample::notebook(shape);
  document["archiveId"] = "archive-bench";
  std::vector<Json*> lessons = {&document};
  for (auto& [id, lesson] : document["navigation"]["documents"].items()) lessons.push_back(&lesson);

  Notebook out;
  std::map<std::string, std::string> renamed;
  std::uint32_t counter = 0;
  for (Json* lesson : lessons) {
    if (!lesson->contains("assets")) continue;
    for (auto& [old_hash, meta] : (*lesson)["assets"].items()) {
      if (renamed.contains(old_hash)) continue;
      const std::uint32_t width = 160 + counter / 200;
      const std::string bytes = velmora::testing::make_png(width, 120, static_cast<unsigned char>(counter % 200));
      ++counter;
      const std::string hash = sha256_hex(bytes);
      renamed[old_hash] = hash;
      out.images[hash] = bytes;
    }
  }
  std::string text = document.dump();
  for (const auto& [old_hash, hash] : renamed) {
    for (std::size_t at = text.find(old_hash); at != std::string::npos; at = text.find(old_hash, at + hash.size())) {
      text.replace(at, old_hash.size(), hash);
    }
  }
  Json fixed = Json::parse(text);
  std::vector<Json*> fixed_lessons = {&fixed};
  for (auto& [id, lesson] : fixed["navigation"]["documents"].items()) fixed_lessons.push_back(&lesson);
  for (Json* lesson : fixed_lessons) {
    if (!lesson->contains("assets")) continue;
    for (auto& [hash, meta] : (*lesson)["assets"].items()) {
      const std::string& bytes = out.images.at(hash);
      const std::uint32_t width = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[16])) << 24) |
                                  (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[17])) << 16) |
                                  (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[18])) << 8) |
                                  static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[19]));
      meta = Json{{"id", hash}, {"mime", "image/png"}, {"width", width}, {"height", 120}, {"byteLength", bytes.size()}};
    }
  }
  // The archive stores the images its notebook-wide catalog lists.
  for (Json* lesson : fixed_lessons) {
    if (lesson == &fixed || !lesson->contains("assets")) continue;
    for (auto& [hash, meta] : (*lesson)["assets"].items()) fixed["assets"][hash] = meta;
  }
  out.text = fixed.dump();
  return out;
}

// The floor: the archive's bytes into a new file, flushed.
void plain_copy(const std::string& from, const std::string& to) {
  fs::copy_file(from, to);
  const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
  ::fsync(fd);
  ::close(fd);
}

double ms(Clock::duration elapsed) { return std::chrono::duration<double, std::milli>(elapsed).count(); }

void BM_BackupRun(benchmark::State& state, validation::sample::Shape shape) {
  const fs::path dir = fs::temp_directory_path() / ("velmora-backups-bench-" + unique());
  fs::create_directories(dir);
  const std::string archive_path = (dir / "quaderno.velmoranotes").string();
  {
    const Notebook notebook = real_notebook(shape);
    auto created = archive::Archive::create(
        archive_path, notebook.text,
        [&](const std::string& hash) -> Result<std::string> { return notebook.images.at(hash); }, nullptr);
    if (!created.ok()) {
      state.SkipWithError(("the archive could not be made: " + created.error().text()).c_str());
      fs::remove_all(dir);
      return;
    }
  }
  Service service((dir / "data").string());
  const Source source{archive_path, "archive-bench", nullptr, std::nullopt};
  const std::string origin_id = service.origin(source).value().id;

  double run_ms = 0;
  double floor_ms = 0;
  std::int64_t started = 1;
  for (auto _ : state) {
    const auto begin = Clock::now();
    const Status ran = service.run(source, origin_id, started++);
    const auto end = Clock::now();
    if (!ran.ok()) {
      state.SkipWithError(ran.error().text().c_str());
      break;
    }
    run_ms += ms(end - begin);

    state.PauseTiming();
    const std::string copy = (dir / "plain-copy.velmoranotes").string();
    const auto copy_begin = Clock::now();
    plain_copy(archive_path, copy);
    floor_ms += ms(Clock::now() - copy_begin);
    fs::remove(copy);
    fs::remove_all(dir / "data" / "backups");  // the copies of this iteration; the catalog stays
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  if (iterations > 0 && floor_ms > 0) {
    state.counters["archive_bytes"] = static_cast<double>(fs::file_size(archive_path));
    state.counters["run_ms"] = run_ms / iterations;
    state.counters["limit_ms"] = floor_ms / iterations;
    state.counters["ratio"] = run_ms / floor_ms;
  }
  fs::remove_all(dir);
}

BENCHMARK_CAPTURE(BM_BackupRun, medium,
                  validation::sample::Shape{
                      .folders = 4, .lessons = 30, .blocks = 10, .bubbles = 4, .images = 1, .trashed_lessons = 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_BackupRun, large,
                  validation::sample::Shape{
                      .folders = 8, .lessons = 105, .blocks = 20, .bubbles = 8, .images = 4, .trashed_lessons = 6})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace velmora::backups

BENCHMARK_MAIN();
