// Test fixtures for the session backend: a data directory in a temporary folder, the real
// command table over a backend, a host whose dialogs answer what the test says, and digests of
// every file so a refused command can be shown to change nothing.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.h"
#include "incremental/incremental_fixture.h"
#include "main/commands.h"
#include "main/diagnostics.h"
#include "main/lifecycle.h"
#include "main/storage.h"
#include "main/worker_pool.h"

namespace velmora::backend::testing {

using incremental::testing::file_digest;
using incremental::testing::lesson;
using incremental::testing::lesson_b;
using incremental::testing::read_file;
using incremental::testing::standard_nodes;
using incremental::testing::TempDir;
using incremental::testing::text_block;
using incremental::testing::workspace;

inline const std::string kUnknown = diagnostics::coded(diagnostics::Code::kStorageUnknown);
inline const std::string kGeneration = diagnostics::coded(diagnostics::Code::kSaveGeneration);
inline constexpr const char* kWrongPassword = "Password non valida oppure archivio cifrato danneggiato/incompatibile";

// The editor's starter notebook: two lessons, no images.
inline Json starter(const std::string& text = "Primo testo", const std::string& archive_id = "archive-one") {
  return workspace(lesson("lesson-a", "Prima lezione", {text_block("block-a", text)}), {lesson_b()}, standard_nodes(),
                   archive_id, /*with_image=*/false);
}

// Every file under `root` (recursively) with its digest: what "nothing changed" means.
inline std::map<std::string, std::string> digests(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  std::error_code error;
  if (!std::filesystem::exists(root, error)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out[entry.path().string()] = file_digest(entry.path().string());
  }
  return out;
}

// Runs posted tasks on its own thread, like a main loop; dialogs answer `dialog_answer`.
class ScriptedHost : public Host {
 public:
  ScriptedHost() : main_([this] { loop(); }) {}
  ~ScriptedHost() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    main_.join();
  }
  Status post_main(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      if (refuse_posts) return Error::message("main loop gone");
      tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
    return ok_status();
  }
  void emit(const std::string& event) override { record("emit " + event); }
  void quit() override { record("quit"); }
  void localize_menu() override {}
  void standard_paste() override {}
  Result<std::optional<clipboard::Captured>> read_clipboard() override { return std::optional<clipboard::Captured>(); }
  Status write_clipboard(const std::string&, const std::string&, const std::string&) override { return ok_status(); }
  std::optional<std::string> run_dialog(const DialogRequest&) override { return dialog_answer; }

  std::optional<std::string> dialog_answer;
  bool refuse_posts = false;  // as a main loop that has ended

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::string> calls_;
  bool stopping_ = false;
  std::thread main_;
};

// Whether the backend works in the incremental format, as the application sets it up, or keeps
// snapshot archives, as a freshly constructed backend does.
enum class Format { kIncremental, kSnapshot };

// One process's worth of command table over a backend rooted at `dir`. Backups stay off unless
// a port is given, so that digests of the data directory see only what the flow did.
class Session {
 public:
  explicit Session(const std::string& dir, std::shared_ptr<BackupPort> backups = std::make_shared<BackupPort>(),
                   Format format = Format::kIncremental)
      : backend_(std::make_shared<Backend>(dir, std::move(backups))),
        storage_((backend_->set_incremental(format == Format::kIncremental), backend_)),
        lifecycle_([this] { (void)host_.post_main([this] { host_.emit(kSaveBeforeExitEvent); }); }),
        workers_(2),
        commands_(host_, storage_, lifecycle_, workers_, [] { return std::vector<std::string>{}; }) {}

  Reply call(const std::string& name, const Json& args = Json::object(), std::optional<std::string> dialog = {}) {
    host_.dialog_answer = std::move(dialog);
    return raw(name, "application/json", args.dump());
  }
  Reply raw(const std::string& name, const std::string& type, std::string body) {
    std::promise<Reply> reply;
    commands_.dispatch(Request{name, type, std::move(body)}, [&](Reply r) { reply.set_value(std::move(r)); });
    return reply.get_future().get();
  }
  // The JSON value of a successful answer; a failure is reported with its text.
  Json ok(const std::string& name, const Json& args = Json::object(), std::optional<std::string> dialog = {}) {
    const Reply reply = call(name, args, std::move(dialog));
    EXPECT_EQ(reply.status, 200) << name << ": " << reply.body;
    if (reply.status != 200) return Json();
    auto parsed = parse_json(reply.body);
    return parsed.ok() ? *parsed : Json();
  }
  // The error text of a failed answer.
  std::string err(const std::string& name, const Json& args = Json::object(), std::optional<std::string> dialog = {}) {
    const Reply reply = call(name, args, std::move(dialog));
    EXPECT_GE(reply.status, 400) << name << " succeeded: " << reply.body;
    return reply.body;
  }

  Storage& storage() { return storage_; }
  // Only between commands: the backend is not otherwise touched outside its lock.
  void set_clock(Backend::Clock clock) { backend_->set_clock(std::move(clock)); }
  Lifecycle& lifecycle() { return lifecycle_; }
  ScriptedHost& host() { return host_; }

 private:
  ScriptedHost host_;
  std::shared_ptr<Backend> backend_;
  Storage storage_;
  Lifecycle lifecycle_;
  WorkerPool workers_;
  Commands commands_;
};

// session/revision arguments.
inline Json at(const std::string& session, std::uint64_t revision, Json more = Json::object()) {
  more["session"] = session;
  more["revision"] = revision;
  return more;
}

}  // namespace velmora::backend::testing
