// Throughput of validate() on a generated notebook of about 5 MB: many lessons with blocks,
// bubbles, inline anchors with snapshots, canvas images and asset metadata. Every lesson except
// the active one is written out and read again for its standalone check, so this measures the
// whole path the archive takes before it trusts a document.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/canonical_json.h"
#include "validation/sample_notebook.h"
#include "validation/validation.h"

namespace velmora::validation {
namespace {

const std::string& notebook_text() {
  static const std::string text =
      sample::notebook({.folders = 8, .lessons = 105, .blocks = 20, .bubbles = 8, .images = 4, .trashed_lessons = 6})
          .dump();
  return text;
}

void BM_ValidateNotebook(benchmark::State& state) {
  const std::string& text = notebook_text();
  const Status first = validate(text);
  if (!first.ok()) {
    state.SkipWithError(("the generated notebook is refused: " + first.error().text()).c_str());
    return;
  }
  for (auto _ : state) {
    Status status = validate(text);
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["document_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ValidateNotebook)->Unit(benchmark::kMillisecond);

// Reading the same text into a value, the floor under the figure above.
void BM_ParseNotebook(benchmark::State& state) {
  const std::string& text = notebook_text();
  for (auto _ : state) {
    Result<Json> value = parse_json(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseNotebook)->Unit(benchmark::kMillisecond);

// A single lesson of the same kind, as incremental saving checks each changed lesson.
void BM_ValidateLesson(benchmark::State& state) {
  static const std::string text =
      sample::lesson("lesson-bench", "Lezione", 1, {.blocks = 40, .bubbles = 12, .images = 6}).dump();
  for (auto _ : state) {
    Status status = validate(text);
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ValidateLesson)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora::validation

BENCHMARK_MAIN();
