// Archive throughput on a generated notebook of about 300 lessons, 15,000 blocks and 50 images:
// create, open + verify, export, and conversion into an encrypted file. Each benchmark also times
// the raw limit in the same run, the library's online copy of the same archive file plus fsync,
// and reports our time over that limit as `ratio`.
//
// Run: scripts/bench --benchmark_filter=Archive  (or build the target archive_bench and run it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>

#include "archive/archive.h"
#include "archive/conversion.h"
#include "archive/schema.h"
#include "assets/assets.h"
#include "assets/test_images.h"
#include "core/unique.h"
#include "incremental/session.h"

namespace velmora::archive {
namespace {

using Clock = std::chrono::steady_clock;

// Built once by build_fixture and shared by reference through fixture(), so each benchmark works
// on the same document, images and source archive. `images` answers the asset reader by hash, and
// `dir` is where fresh_path puts the output files.
struct Fixture {
  std::filesystem::path dir;
  std::string document;
  std::map<std::string, std::string> images;  // hash -> PNG bytes
  std::string source;                           // a created archive of `document`
};

Json text(const std::string& value) { return {{"type", "text"}, {"text", value}}; }

// A notebook of 300 lessons in 10 folders, 50 text blocks each (15,000 blocks), one bubble per
// lesson tied to its first block, and 50 real PNG images, one on the canvas of each of the first
// 50 lessons, anchored to that lesson's bubble.
Json generated_notebook(const std::vector<assets::AssetMeta>& images) {
  Json nodes = Json::array();
  Json documents = Json::object();
  // Lesson 0 becomes the root object of the notebook; lessons 1 to 299 go into `documents` under
  // their ids. The catalog and the navigation are attached to the root only after the loop.
  Json workspace;
  for (int f = 0; f < 10; ++f) {
    nodes.push_back({{"id", "folder-" + std::to_string(f)}, {"kind", "folder"}, {"title", "Corso " + std::to_string(f)},
                     {"parentId", nullptr}, {"order", f}, {"expanded", true}, {"createdAt", "2026-01-10T08:00:00.000Z"},
                     {"updatedAt", "2026-01-10T08:00:00.000Z"}, {"deletedAt", nullptr}});
  }
  for (int l = 0; l < 300; ++l) {
    const std::string id = "lesson-" + std::to_string(l);
    const std::string title = "Lezione " + std::to_string(l) + ": città e perché";
    const std::string bubble = id + "-bubble";
    Json blocks = Json::array();
    for (int k = 0; k < 50; ++k) {
      Json paragraph = {{"type", "paragraph"},
                        {"content", {text("Il teorema " + std::to_string(k) +
                                          " afferma che ogni successione limitata ammette una sottosuccessione "
                                          "convergente; la dimostrazione usa la bisezione ripetuta. ")}}};
      // One inline anchor per lesson, in block 0. Its bubbleId must name the bubble defined
      // further down in the same lesson, or the link would dangle and the notebook would not be
      // consistent.
      if (k == 0) {
        paragraph["content"].push_back({{"type", "inlineAnchor"}, {"attrs", {{"id", id + "-anchor"}, {"bubbleId", bubble}}}});
      }
      blocks.push_back({{"id", id + "-block-" + std::to_string(k)},
                        {"title", "Blocco " + std::to_string(k)},
                        {"position", {{"x", 40}, {"y", 60 + 420 * k}}},
                        {"width", 640},
                        {"content", {{"type", "doc"},
                                     {"content", {{{"type", "heading"}, {"attrs", {{"level", 2}}},
                                                   {"content", {text("Sezione " + std::to_string(k))}}},
                                                  paragraph}}}}});
    }
    Json lesson = {{"version", 1}, {"id", id}, {"title", title}, {"archiveId", "archive-bench"},
                   {"blocks", blocks},
                   {"bubbles", {{bubble, {{"id", bubble}, {"title", "Nota"}, {"position", {{"x", 900}, {"y", 0}}},
                                          {"width", 320}, {"height", 220}, {"open", true},
                                          {"content", {{"type", "doc"}, {"content", {{{"type", "paragraph"},
                                                                                      {"content", {text("Ricorda gli esempi.")}}}}}}}}}}},
                   {"viewport", {{"x", 0}, {"y", 0}, {"zoom", 1}}}, {"showLines", true}};
    // With 50 metas, lessons 0 to 49 get an image and lesson l takes meta l, so no two lessons
    // share an asset. The cast keeps the comparison with the int `l` signed.
    if (l < static_cast<int>(images.size())) {
      lesson["images"] = Json::array({{{"id", id + "-image"}, {"assetId", images[static_cast<std::size_t>(l)].id},
                                       {"position", {{"x", 1400}, {"y", 0}}}, {"width", 480}, {"layer", 0},
                                       {"anchors", Json::array({{{"id", id + "-point"}, {"bubbleId", bubble},
                                                                 {"x", 0.5}, {"y", 0.5}}})}}});
    }
    // Lessons are dealt out by l % 10, which gives each folder 30. `order` is the notebook-wide
    // number, so folder-3 holds orders 3, 13, 23 and so on: increasing, but with gaps.
    nodes.push_back({{"id", id}, {"kind", "lesson"}, {"title", title}, {"parentId", "folder-" + std::to_string(l % 10)},
                     {"order", l}, {"expanded", false}, {"createdAt", "2026-01-10T08:00:00.000Z"},
                     {"updatedAt", "2026-02-01T17:30:00.000Z"}, {"deletedAt", nullptr}});
    if (l == 0) {
      workspace = std::move(lesson);
    } else {
      documents[id] = std::move(lesson);
    }
  }
  // The asset catalog sits on the root object and is keyed by asset id, also for images placed in
  // lessons under `documents`.
  Json catalog = Json::object();
  for (const auto& meta : images) catalog[meta.id] = meta.to_json();
  workspace["assets"] = catalog;
  workspace["navigation"] = {{"nodes", nodes}, {"documents", documents}};
  return workspace;
}

// Failure ends the process, because no benchmark can run without the source archive. The paths are
// put together by hand here: fresh_path calls fixture(), and entering it again while its static is
// being initialized is undefined behaviour.
Fixture build_fixture() {
  Fixture f;
  f.dir = std::filesystem::temp_directory_path() / ("velmora-archive-bench-" + unique());
  std::filesystem::create_directories(f.dir);
  std::vector<assets::AssetMeta> metas;
  for (int i = 0; i < 50; ++i) {
    // The width runs from 40 to 89 pixels, so the 50 images differ in their bytes and therefore in
    // their hashes. Equal images would collapse into one entry of `images` and one asset in the
    // archive.
    const std::string png = assets::test_images::Png().size(40 + i, 30).color(PNG_COLOR_TYPE_RGB, 8).bytes();
    const auto meta = assets::inspect(png);
    metas.push_back(*meta);
    f.images[meta->id] = png;
  }
  f.document = canonical_json(generated_notebook(metas));
  f.source = (f.dir / "source.velmoranotes").string();
  const auto& images = f.images;
  // Images are handed over on request, by hash. Every hash in the document comes from `metas`,
  // whose ids were also used as keys of the map, so at() finds them. The created archive is a
  // local that closes on return, which frees its lock for the benchmarks that open the source.
  auto created = Archive::create(f.source, f.document, [&images](const std::string& hash) -> Result<std::string> {
    return images.at(hash);
  }, nullptr);
  if (!created.ok()) {
    std::fprintf(stderr, "fixture: %s\n", created.error().text().c_str());
    std::exit(1);
  }
  std::fprintf(stderr, "notebook: %zu bytes; archive: %ju bytes\n", f.document.size(),
               static_cast<std::uintmax_t>(std::filesystem::file_size(f.source)));
  return f;
}

// The static is built at the first call and kept for later ones. Each benchmark calls this before
// measure(), so generating the notebook stays out of the timings.
Fixture& fixture() {
  static Fixture made = build_fixture();
  return made;
}

// The unique part gives every call a new name, which Archive::create needs because it refuses a
// name already taken.
std::string fresh_path(const std::string& name) {
  return (fixture().dir / (name + "-" + unique() + ".velmoranotes")).string();
}

// Deletes by prefix, so companions such as `<path>.lock` go together with the archive. The
// comparison works because fresh_path and the directory iterator both start from the same `dir`. A
// file that cannot be removed is skipped.
void remove_family(const std::string& path) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(fixture().dir)) {
    if (entry.path().string().rfind(path, 0) == 0) std::filesystem::remove(entry.path(), ignored);
  }
}

// The limit: the library's online copy of `source` into a new file, then fsync of that file.
double raw_copy_seconds(const std::string& source, const Password* password) {
  const std::string destination = fresh_path("limit");
  const auto start = Clock::now();
  {
    // The inner scope closes both connections before the fsync below, with the close still inside
    // the measured time.
    auto from = Connection::open(source, SQLITE_OPEN_READONLY);
    auto to = Connection::open(destination, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // The key has to be set on a connection before its first access to the database. Both sides
    // get the same one, so the copy has the same form as the source.
    if (password != nullptr) {
      sqlite3_key(from->get(), password->bytes().data(), static_cast<int>(password->bytes().size()));
      sqlite3_key(to->get(), password->bytes().data(), static_cast<int>(password->bytes().size()));
    }
    sqlite3_backup* backup = sqlite3_backup_init(to->get(), "main", from->get(), "main");
    // A page count of -1 copies all remaining pages in a single step.
    sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
  }
  // fsync works on the file, not on the descriptor that wrote it, so a fresh read-only descriptor
  // is enough to flush what the closed connection left in the system cache.
  const int fd = ::open(destination.c_str(), O_RDONLY);
  ::fsync(fd);
  ::close(fd);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  remove_family(destination);
  return seconds;
}

// Runs `operation` each iteration under manual timing and reports ours / limit.
template <class Operation>
void measure(benchmark::State& state, const std::string& limit_source, const Password* limit_key, Operation operation) {
  double ours = 0;
  double limit = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (const Status status = operation(); !status.ok()) {
      state.SkipWithError(status.error().text().c_str());
      return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    ours += seconds;
    // The raw copy runs after the iteration time is set, so it does not count as ours. Alternating
    // the two lets both meet similar disk and cache conditions.
    limit += raw_copy_seconds(limit_source, limit_key);
  }
  // The sum is in seconds and kAvgIterations divides it by the iteration count: 0.6 s over 3
  // iterations becomes 600 / 3 = 200 ms. `ratio` divides the sums, so 0.9 s of ours against that
  // 0.6 s gives 1.5, which is not the mean of three separate ratios.
  state.counters["limit_ms"] = benchmark::Counter(limit * 1000, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = limit > 0 ? ours / limit : 0;
}

void BM_ArchiveCreate(benchmark::State& state) {
  Fixture& f = fixture();
  const AssetReader reader = [&f](const std::string& hash) -> Result<std::string> { return f.images.at(hash); };
  measure(state, f.source, nullptr, [&]() -> Status {
    const std::string path = fresh_path("create");
    auto created = Archive::create(path, f.document, reader, nullptr);
    if (!created.ok()) return std::move(created).error();
    { Archive closing = std::move(created).value(); }
    remove_family(path);
    return {};
  });
}

// Each iteration opens the source, runs the full report and closes the archive again when the
// lambda returns. Nothing is written under a new name, so there is nothing to remove.
void BM_ArchiveOpenVerify(benchmark::State& state) {
  Fixture& f = fixture();
  measure(state, f.source, nullptr, [&]() -> Status {
    VL_ASSIGN_OR_RETURN(const Archive archive, Archive::open_key(f.source, nullptr));
    VL_RETURN_IF_ERROR(archive.report());
    return {};
  });
}

void BM_ArchiveExport(benchmark::State& state) {
  Fixture& f = fixture();
  // Opened once, outside the timing, and held for all iterations, so the figure covers the export
  // and not the opening. The raw copy can still read the same file because it connects directly,
  // without taking the archive lock.
  auto opened = Archive::open_key(f.source, nullptr);
  if (!opened.ok()) {
    state.SkipWithError(opened.error().text().c_str());
    return;
  }
  measure(state, f.source, nullptr, [&]() -> Status {
    const std::string path = fresh_path("export");
    VL_RETURN_IF_ERROR(export_copy(opened->connection(), path, nullptr));
    remove_family(path);
    return {};
  });
}

// Conversion works on version-5 archives: a copy of the source is upgraded once, outside timing.
void BM_ArchiveConvertToEncrypted(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string incremental_path = fresh_path("incremental");
  // The upgrade changes the file it works on. A private copy leaves the shared source at the
  // version that Archive::open_key accepts in the other benchmarks.
  std::filesystem::copy_file(f.source, incremental_path);
  const incremental::SnapshotOpener open_snapshot =
      [](const std::string& path, const Password* password) -> Result<incremental::OpenedArchive> {
    // The lock comes first, so the identity and the document are read while no other instance can
    // hold the archive. Lock and connection are then moved into the result, which keeps them for
    // as long as the archive stays open.
    VL_ASSIGN_OR_RETURN(ArchiveLock lock, ArchiveLock::acquire(path));
    VL_ASSIGN_OR_RETURN(const FileIdentity identity, archive::identity(path));
    VL_ASSIGN_OR_RETURN(Connection db, connect_key(path, false, password));
    VL_RETURN_IF_ERROR(writable(db));
    incremental::IncrementalState opened_state;
    VL_ASSIGN_OR_RETURN(opened_state.document, read_document(db));
    opened_state.session = unique();
    opened_state.incremental = false;
    return incremental::OpenedArchive{path, std::move(lock), identity, std::move(db), std::move(opened_state)};
  };
  const incremental::SafetyCopier copy = [](const Connection& db, const std::string& destination) -> Status {
    VL_RETURN_IF_ERROR(snapshot_mode(db, destination, true, nullptr));
    return {};
  };
  auto opened = incremental::open_incremental_key(incremental_path, nullptr, open_snapshot, copy);
  if (!opened.ok()) {
    state.SkipWithError(opened.error().text().c_str());
    return;
  }
  // Verified once, before timing; every convert_copy call receives this same result.
  auto source_check = verify(opened->db);
  auto key = Password::make("una password di prova");
  if (!source_check.ok() || !key.ok()) {
    state.SkipWithError("version-5 source does not verify");
    return;
  }
  // The limit is a plain copy of the unencrypted source, so `ratio` also contains the cost of
  // encrypting the destination.
  measure(state, incremental_path, nullptr, [&]() -> Status {
    const std::string path = fresh_path("converted");
    VL_RETURN_IF_ERROR(convert_copy(opened->db, *source_check, path, key->get()));
    remove_family(path);
    return {};
  });
}

// Without UseManualTime the library would time the whole loop, including the raw copies made for
// the limit. The count is fixed at three because one iteration already handles the entire
// notebook.
BENCHMARK(BM_ArchiveCreate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ArchiveOpenVerify)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ArchiveExport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ArchiveConvertToEncrypted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace velmora::archive

// Defines main, so it has to stand outside the namespaces. The benchmarks above were registered by
// static initializers before it runs.
BENCHMARK_MAIN();
