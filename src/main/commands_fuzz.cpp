// Fuzzes every command's argument reading through the command table: the first byte chooses the
// command, the rest is its JSON body. Each request is answered exactly once, with a value or a
// refusal, and never poisons the backend lock. The backend is real, on a data directory of its
// own (backups off), and file dialogs are cancelled.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "backend/backend.h"
#include "core/unique.h"
#include "main/commands.h"
#include "main/inline_host.h"

namespace velmora {
namespace {

struct Bench {
  Bench()
      : dir(std::filesystem::temp_directory_path() / ("velmora-commands-fuzz-" + unique())),
        storage(std::make_shared<Backend>((dir / "data").string(), std::make_shared<backend::BackupPort>())),
        lifecycle([] {}),
        workers(1),
        commands(host, storage, lifecycle, workers, [] { return std::vector<std::string>{"it-IT"}; }) {}
  ~Bench() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::filesystem::path dir;
  InlineHost host;
  Storage storage;
  Lifecycle lifecycle;
  WorkerPool workers;
  Commands commands;
};

}  // namespace
}  // namespace velmora

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  static Bench bench;
  if (size < 1) return 0;
  const auto& names = command_names();
  Request request;
  request.command = std::string(names[data[0] % names.size()]);
  request.content_type = request.command == "import_asset" ? "application/octet-stream" : "application/json";
  request.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  auto answered = std::make_shared<std::promise<Reply>>();
  auto count = std::make_shared<int>(0);
  bench.commands.dispatch(std::move(request), [answered, count](Reply reply) {
    if (++*count > 1) {
      std::fprintf(stderr, "a request was answered twice\n");
      std::abort();
    }
    answered->set_value(std::move(reply));
  });
  const Reply reply = answered->get_future().get();
  if (bench.storage.poisoned()) {
    std::fprintf(stderr, "a request poisoned the backend lock: %s\n", reply.body.c_str());
    std::abort();
  }
  return 0;
}
