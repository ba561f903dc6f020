// What one keystroke costs: save_patch of a one-lesson text edit on notebooks of 10 and 500
// lessons. The write transaction must cost about the same for both sizes (it touches the changed
// lesson's rows and search group, and the tree only when it changed); the checkpoint copy is
// page-level and follows the file's size, so it is measured on its own, as are lazy session
// loading and loading one lesson.
//
//   scripts/bench --benchmark_filter=Incremental
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "incremental/checkpoint.h"
#include "incremental/notebook_builders.h"
#include "incremental/save_patch.h"
#include "incremental/session.h"

namespace velmora::incremental {
namespace {

using namespace testing;

// A notebook of `lessons` lessons in folders of 25, each lesson with 8 text blocks and a bubble.
Json notebook(int lessons) {
  std::vector<Json> nodes;
  std::vector<Json> others;
  Json active;
  for (int i = 0; i < lessons; ++i) {
    const std::string folder = "folder-" + std::to_string(i / 25);
    if (i % 25 == 0) nodes.push_back(tree_node(folder, "folder", "Cartella " + std::to_string(i / 25), nullptr, i / 25));
    const std::string id = "lesson-" + std::to_string(i);
    std::vector<Json> blocks;
    for (int b = 0; b < 8; ++b) {
      const std::string block = id + "-block-" + std::to_string(b);
      blocks.push_back(b == 0 ? text_block(block, "Testo della lezione " + std::to_string(i),
                                           {inline_anchor(id + "-anchor", id + "-bubble")})
                              : text_block(block, "Un paragrafo di appunti con parole da cercare " + std::to_string(b)));
    }
    Json doc = lesson(id, "Lezione " + std::to_string(i), std::move(blocks), {bubble(id + "-bubble", "nota")});
    nodes.push_back(tree_node(id, "lesson", "Lezione " + std::to_string(i), folder, i % 25));
    if (i == 0) {
      active = std::move(doc);
    } else {
      others.push_back(std::move(doc));
    }
  }
  return workspace(std::move(active), others, std::move(nodes));
}

// One open archive per size, built once and kept for every benchmark of that size.
struct Fixture {
  TempDir dir;
  std::string path;
  std::optional<OpenedArchive> opened;
  Hooks hooks;
  std::uint64_t revision = 0;
  int edits = 0;
};

Fixture& fixture(int lessons) {
  static std::map<int, std::unique_ptr<Fixture>> made;
  auto& slot = made[lessons];
  if (!slot) {
    slot = std::make_unique<Fixture>();
    slot->path = slot->dir.file("quaderno.velmoranotes");
    const Status written = make_snapshot_archive(slot->path, notebook(lessons));
    if (!written.ok()) throw std::runtime_error(written.error().text());
    auto opened = open_archive(slot->path);
    if (!opened.ok()) throw std::runtime_error(opened.error().text());
    slot->opened.emplace(std::move(opened).value());
    slot->hooks.archive = &*slot->opened;
  }
  return *slot;
}

// The edited lesson is always the same one, in the middle of the notebook.
std::string edit_patch(Fixture& f, int lessons) {
  const int i = lessons / 2;
  const std::string id = "lesson-" + std::to_string(i);
  std::vector<Json> blocks;
  for (int b = 0; b < 8; ++b) {
    const std::string block = id + "-block-" + std::to_string(b);
    blocks.push_back(b == 0 ? text_block(block, "Testo modificato " + std::to_string(++f.edits),
                                         {inline_anchor(id + "-anchor", id + "-bubble")})
                            : text_block(block, "Un paragrafo di appunti con parole da cercare " + std::to_string(b)));
  }
  return patch(nullptr, {lesson(id, "Lezione " + std::to_string(i), std::move(blocks), {bubble(id + "-bubble", "nota")})});
}

Status save(Fixture& f, const ArchiveHooks& hooks, const std::string& text) {
  return save_patch(f.opened->db, f.opened->state, hooks, text, f.opened->state.session, ++f.revision);
}

// The write transaction of a keystroke: checks, row sync, search group, commit (the full
// verification has run once before, as it does once per session).
void BM_IncrementalSavePatchWrite(benchmark::State& state) {
  const int lessons = static_cast<int>(state.range(0));
  Fixture& f = fixture(lessons);
  ArchiveHooks hooks = f.hooks.get();
  hooks.checkpoint = nullptr;
  if (!save(f, hooks, edit_patch(f, lessons)).ok()) state.SkipWithError("first save failed");
  for (auto _ : state) {
    state.PauseTiming();
    const std::string text = edit_patch(f, lessons);
    state.ResumeTiming();
    const Status saved = save(f, hooks, text);
    if (!saved.ok()) state.SkipWithError(saved.error().text().c_str());
  }
  state.counters["lessons"] = lessons;
}
BENCHMARK(BM_IncrementalSavePatchWrite)->Arg(10)->Arg(500)->Unit(benchmark::kMillisecond);

// The whole keystroke as the archive object runs it, checkpoint copy included.
void BM_IncrementalSavePatchWithCheckpoint(benchmark::State& state) {
  const int lessons = static_cast<int>(state.range(0));
  Fixture& f = fixture(lessons);
  const ArchiveHooks hooks = f.hooks.get();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string text = edit_patch(f, lessons);
    state.ResumeTiming();
    const Status saved = save(f, hooks, text);
    if (!saved.ok()) state.SkipWithError(saved.error().text().c_str());
  }
  state.counters["lessons"] = lessons;
}
BENCHMARK(BM_IncrementalSavePatchWithCheckpoint)->Arg(10)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_IncrementalSessionLoad(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto loaded = session_load(f.opened->db, f.opened->state);
    if (!loaded.ok()) state.SkipWithError(loaded.error().text().c_str());
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_IncrementalSessionLoad)->Arg(10)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_IncrementalLoadLesson(benchmark::State& state) {
  const int lessons = static_cast<int>(state.range(0));
  Fixture& f = fixture(lessons);
  const ArchiveHooks hooks = f.hooks.get();
  const std::string id = "lesson-" + std::to_string(lessons - 1);
  for (auto _ : state) {
    auto loaded = load_lesson(f.opened->db, f.opened->state, hooks, id, f.opened->state.session, f.opened->state.revision);
    if (!loaded.ok()) state.SkipWithError(loaded.error().text().c_str());
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_IncrementalLoadLesson)->Arg(10)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::incremental

BENCHMARK_MAIN();
