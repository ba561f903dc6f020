// Search index upkeep on a generated notebook of 300 lessons with 50 blocks each (15,000 text
// entries): deriving the entries, filling an empty index, the save-time synchronisation when
// nothing changed and when one block changed, and the snapshot verification. The floor measured
// beside them is a plain read of every index row, which every synchronisation has to do anyway.
//
// Run: scripts/bench --benchmark_filter=Search  (or build the target search_bench and run it).
#include <benchmark/benchmark.h>

#include <string>

#include "search/search_index.h"
#include "validation/sample_notebook.h"

namespace velmora::search {
namespace {

using archive::Connection;

const Json& notebook() {
  static const Json document = validation::sample::notebook(
      {.folders = 10, .lessons = 300, .blocks = 50, .bubbles = 2, .images = 0, .trashed_lessons = 0});
  return document;
}

Connection index_db() {
  Connection db = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
  const Status made = db.exec(std::string("CREATE TABLE archive_meta(id INTEGER PRIMARY KEY CHECK(id=1), archive_id "
                                          "TEXT NOT NULL, search_digest TEXT NOT NULL DEFAULT '');"
                                          "INSERT INTO archive_meta(id,archive_id) VALUES(1,'bench');") +
                              kCreateSearchIndex + "\n" + kCreateSearchTerms);
  if (!made.ok()) std::abort();
  return db;
}

Connection filled_db() {
  Connection db = index_db();
  if (!synchronize(db, notebook()).ok()) std::abort();
  return db;
}

void BM_SearchProject(benchmark::State& state) {
  const Json& document = notebook();  // generated once, outside the timing
  for (auto _ : state) benchmark::DoNotOptimize(project(document));
}
BENCHMARK(BM_SearchProject)->Unit(benchmark::kMillisecond);

void BM_SearchFillEmptyIndex(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Connection db = index_db();
    state.ResumeTiming();
    if (!synchronize(db, notebook()).ok()) state.SkipWithError("synchronize failed");
  }
}
BENCHMARK(BM_SearchFillEmptyIndex)->Unit(benchmark::kMillisecond);

void BM_SearchSynchronizeUnchanged(benchmark::State& state) {
  Connection db = filled_db();
  for (auto _ : state) {
    if (!synchronize(db, notebook()).ok()) state.SkipWithError("synchronize failed");
  }
}
BENCHMARK(BM_SearchSynchronizeUnchanged)->Unit(benchmark::kMillisecond);

void BM_SearchSynchronizeOneBlock(benchmark::State& state) {
  Connection db = filled_db();
  Json changed = notebook();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    changed["blocks"][0]["title"] = "giro " + std::to_string(++round);
    state.ResumeTiming();
    if (!synchronize(db, changed).ok()) state.SkipWithError("synchronize failed");
  }
}
BENCHMARK(BM_SearchSynchronizeOneBlock)->Unit(benchmark::kMillisecond);

void BM_SearchVerify(benchmark::State& state) {
  Connection db = filled_db();
  for (auto _ : state) {
    if (!verify(db, notebook()).ok()) state.SkipWithError("verify failed");
  }
}
BENCHMARK(BM_SearchVerify)->Unit(benchmark::kMillisecond);

// The floor: reading every row of the index once.
void BM_SearchReadFloor(benchmark::State& state) {
  Connection db = filled_db();
  for (auto _ : state) benchmark::DoNotOptimize(read(db));
}
BENCHMARK(BM_SearchReadFloor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::search

BENCHMARK_MAIN();
