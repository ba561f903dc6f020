// velmora_crash: breaks the notebook's operations on purpose and checks what survives.
//
// Each operation runs through the real command table in a forked child, on a copy of a prepared
// data directory, and is broken in one of these ways:
//   crash       the child kills itself with SIGKILL right after the Nth write or sync of SQLite
//               (every N the operation reaches, or a stride of them);
//   powercut    the same after the Nth sync of SQLite, with every write no sync covered undone
//               first, both SQLite's and those of the program's own file layer;
//   fs-crash    the child kills itself right after the Nth write, flush (of a file or a folder),
//               rename or link made through the program's file layer (fs::Env);
//   fs-powercut the same, with what no flush covered undone first in both layers (the data of
//               unflushed files, and names no flush of their folder made durable);
//   random      the parent kills the child at a random moment of the operation;
//   fault       the Nth write of SQLite fails with SQLITE_FULL or SQLITE_IOERR_WRITE, or the Nth
//               sync with SQLITE_IOERR_FSYNC;
//   fs-fault    the Nth write of the file layer fails with ENOSPC or EIO, the Nth flush, rename
//               or link with EIO.
// In the fault modes the command must fail with a coded text or succeed, the same command must
// succeed in the same process once the fault is gone, and the failed attempt must leave no file
// behind (the files are counted against a run without faults).
// Then a fresh process opens the notebook through the command table and checks: it opens (the
// password is given for an encrypted one); every lesson loads; its content is the state before
// or after the operation, and the after state when the child's command was answered; the archive
// and its ".bak" copy verify deep with the search index; the selection file reads; every archive
// file the operations write beside the data directory (copies, converted and restored archives)
// verifies deep; the backup catalog reads and every copy it records is there unchanged. Last, the
// same operation succeeds on the survivor.
//
//   velmora_crash [--op NAME]... [--mode MODE]... [--stride N]
//                 [--points N] [--random N] [--seed S] [--keep DIR] [--known NAME] [--verbose] [--list]
// --points keeps at most N evenly spread points per operation and mode; --known hot-journal
// reports that fault's points apart without failing (it is being mended).
//   velmora_crash --full-disk DIR   (DIR: a small file system of its own; see full_disk())
// Prints one line per operation and mode ("points", "bad") and exits 1 when any point was bad.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive/fault_vfs.h"
#include "archive/password.h"
#include "archive/schema.h"
#include "backend/backend.h"
#include "backups/catalog.h"
#include "fs/fault_env.h"
#include "storage/store.h"
#include "core/canonical_json.h"
#include "core/unique.h"
#include "incremental/notebook_builders.h"
#include "incremental/verify.h"
#include "main/commands.h"
#include "main/inline_host.h"
#include "main/lifecycle.h"
#include "main/storage.h"
#include "main/worker_pool.h"

namespace velmora::crash {
namespace {

namespace fs = std::filesystem;
namespace vfs = archive::fault_vfs;
using namespace incremental::testing;

constexpr const char* kPassword = "chiave-di-prova";
constexpr const char* kNewPassword = "chiave-di-prova-nuova";

// --- A command table in this process ------------------------------------------------------------

struct Answered {
  bool ok = false;
  Json value;        // the answer when ok
  std::string text;  // the error text otherwise
};

class Session {
 public:
  // With `backups` the real backup service runs (its catalog and copies in `data`); without, no
  // run is ever started, so that only the operation under test writes.
  explicit Session(const std::string& data, bool backups = false)
      : backend_(std::make_shared<backend::Backend>(
            data, backups ? backend::service_port(data) : std::make_shared<backend::BackupPort>())),
        storage_((backend_->set_incremental(true), backend_)),
        lifecycle_([] {}),
        workers_(1),
        commands_(host_, storage_, lifecycle_, workers_, [] { return std::vector<std::string>{}; }) {}

  Answered call(const std::string& name, const Json& args = Json::object(), std::optional<std::string> dialog = {}) {
    host_.dialog = std::move(dialog);
    std::promise<Reply> promise;
    commands_.dispatch(Request{name, "application/json", args.dump()}, [&](Reply r) { promise.set_value(std::move(r)); });
    const Reply reply = promise.get_future().get();
    if (reply.status != 200) return Answered{false, Json(), reply.body};
    auto parsed = parse_json(reply.body);
    return Answered{true, parsed.ok() ? *parsed : Json(), ""};
  }

 private:
  InlineHost host_;
  std::shared_ptr<backend::Backend> backend_;
  Storage storage_;
  Lifecycle lifecycle_;
  WorkerPool workers_;
  Commands commands_;
};

Json at(const std::string& session, std::uint64_t revision, Json more = Json::object()) {
  more["session"] = session;
  more["revision"] = revision;
  return more;
}

Json starter() {
  return workspace(lesson("lesson-a", "Prima lezione", {text_block("block-a", "Primo testo")}), {lesson_b()},
                   standard_nodes(), "archive-one", /*with_image=*/false);
}

// --- Operations ---------------------------------------------------------------------------------

// A step of an operation; `answered` is called when a save it sent was answered.
using Step = std::function<Status(Session&, Json& context, const std::function<void()>& answered)>;

struct Operation {
  std::string name;
  std::string description;
  bool encrypted_before = false;  // the prepared notebook is encrypted
  Step prepare;                   // runs before the plan is armed
  Step run;                       // runs under the plan
  bool changes_key = false;       // its result cannot take the same operation again
  bool backups = false;           // runs with the real backup service
  bool legacy_before = false;     // the prepared notebook is the plain JSON store
};

Status expect(const Answered& answer, const std::string& what) {
  if (answer.ok) return {};
  return Error::message(what + ": " + answer.text);
}

// Opens the selected notebook (unlocking it when it is encrypted) and remembers its session.
Status open_notebook(Session& s, Json& context) {
  Answered loaded = s.call("load_workspace");
  if (!loaded.ok && loaded.text == "ARCHIVE_LOCKED") {
    // A change of password may have happened or not: the notebook opens with one of the two.
    context["password"] = kPassword;
    Answered prepared = s.call("unlock_archive", at("", 0, {{"password", kPassword}}));
    if (!prepared.ok) {
      context["password"] = kNewPassword;
      // A wrong password holds the next attempt back for a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      prepared = s.call("unlock_archive", at("", 0, {{"password", kNewPassword}}));
    }
    VL_RETURN_IF_ERROR(expect(prepared, "unlock_archive"));
    loaded = s.call("activate_archive", at("", 0, {{"token", prepared.value["token"]}}));
  }
  VL_RETURN_IF_ERROR(expect(loaded, "load_workspace"));
  context["session"] = loaded.value["session"];
  context["revision"] = 0;
  return {};
}

Status save(Session& s, Json& context, const std::string& text, const std::function<void()>& answered) {
  const std::uint64_t revision = context["revision"].get<std::uint64_t>() + 1;
  const Answered saved =
      s.call("save_patch", at(context["session"], revision, {{"raw", patch(nullptr, {lesson_b(text)})}}));
  VL_RETURN_IF_ERROR(expect(saved, "save_patch"));
  context["revision"] = revision;
  answered();
  return {};
}

// A file name for the operation's new archive that no earlier attempt used.
std::string fresh_target(const Json& context, const std::string& stem) {
  const fs::path dir = fs::path(context["data"].get<std::string>()).parent_path();
  for (int i = 1;; ++i) {
    const fs::path candidate = dir / (stem + "-" + std::to_string(i) + ".velmoranotes");
    if (!fs::exists(candidate)) return candidate.string();
  }
}

Status key_action(Session& s, Json& context, const std::string& kind, const std::string& stem) {
  Json args = at(context["session"], context["revision"], {{"kind", kind}, {"consent", true}});
  if (kind != "decrypt") {
    args["password"] = kind == "change-password" ? kNewPassword : kPassword;
    args["confirmation"] = args["password"];
  }
  if (kind != "encrypt") args["currentPassword"] = kPassword;
  const Answered prepared = s.call("archive_action", args, fresh_target(context, stem));
  VL_RETURN_IF_ERROR(expect(prepared, "archive_action " + kind));
  const Answered activated =
      s.call("activate_archive", at(context["session"], context["revision"], {{"token", prepared.value["token"]}}));
  return expect(activated, "activate_archive");
}

// The backup report once no run or verification of the archive is in progress. With
// `succeeded`, an error when the last run failed.
Result<Json> settled_backups(Session& s, const Json& c, bool succeeded) {
  for (int attempt = 0; attempt < 2400; ++attempt) {
    const Answered status = s.call("backup_status", at(c["session"], c["revision"]));
    if (!status.ok) return Error::message("backup_status: " + status.text);
    if (!status.value["running"].get<bool>()) {
      if (succeeded && status.value["error"].is_string()) {
        return Error::message("backup run: " + status.value["error"].get<std::string>());
      }
      return status.value;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return Error::message("the backup run did not end");
}

// What a foreign file left as ".bak" holds (the checkpoint must keep it as a ".preserved" copy).
constexpr const char* kForeignBak = "not a copy of this notebook\n";

std::vector<Operation> operations() {
  const Step open = [](Session& s, Json& c, const auto&) { return open_notebook(s, c); };
  // Opens and waits for the first backup copy that the load asked for.
  const Step open_with_copy = [](Session& s, Json& c, const auto&) -> Status {
    VL_RETURN_IF_ERROR(open_notebook(s, c));
    // A run that an earlier crash interrupted is reported, not repeated: the copy stays wanted.
    VL_ASSIGN_OR_RETURN(const Json status, settled_backups(s, c, false));
    if (status["entries"].empty()) return Error::message("the load made no backup copy");
    c["entry"] = status["entries"][0]["id"];
    return {};
  };
  return {
      {"first-save", "save_patch, first of a session (full verification and the .bak checkpoint)", false, open,
       [](Session& s, Json& c, const auto& answered) { return save(s, c, "Primo salvataggio", answered); }},
      {"save", "save_patch, a later save of the session", false,
       [](Session& s, Json& c, const auto& answered) -> Status {
         VL_RETURN_IF_ERROR(open_notebook(s, c));
         return save(s, c, "Primo salvataggio", answered);
       },
       [](Session& s, Json& c, const auto& answered) { return save(s, c, "Secondo salvataggio", answered); }},
      {"checkpoint", "save_patch over a foreign .bak: kept as .preserved, then a whole verified checkpoint", false,
       [](Session& s, Json& c, const auto& answered) -> Status {
         VL_RETURN_IF_ERROR(open_notebook(s, c));
         VL_RETURN_IF_ERROR(save(s, c, "Prima del cambio", answered));
         // Something else put a file where the .bak was (a new inode, as a copy tool would).
         const Answered info = s.call("archive_info");
         VL_RETURN_IF_ERROR(expect(info, "archive_info"));
         const std::string bak = info.value["path"].get<std::string>() + ".bak";
         {
           std::FILE* file = std::fopen((bak + ".tmp").c_str(), "wb");
           if (file == nullptr) return Error::message("cannot write the foreign .bak");
           std::fputs(kForeignBak, file);
           std::fclose(file);
         }
         fs::rename(bak + ".tmp", bak);
         return {};
       },
       [](Session& s, Json& c, const auto& answered) { return save(s, c, "Dopo il cambio", answered); }},
      {"rebuild-search", "rebuild of the search index", false, open,
       [](Session& s, Json& c, const auto&) {
         return expect(s.call("rebuild_search", at(c["session"], c["revision"])), "rebuild_search");
       }},
      {"restore-bak", "restore of the archive from its .bak copy", false,
       [](Session& s, Json& c, const auto& answered) -> Status {
         // Two saves: the .bak then holds the first, the archive the second.
         VL_RETURN_IF_ERROR(open_notebook(s, c));
         VL_RETURN_IF_ERROR(save(s, c, "Versione del bak", answered));
         return save(s, c, "Versione corrente", answered);
       },
       [](Session& s, Json&, const auto&) { return expect(s.call("restore_workspace"), "restore_workspace"); }},
      {"encrypt", "encryption into a new archive, then its activation", false, open,
       [](Session& s, Json& c, const auto&) { return key_action(s, c, "encrypt", "Cifrato"); }, true},
      {"change-password", "a new password into a new archive, then its activation", true, open,
       [](Session& s, Json& c, const auto&) { return key_action(s, c, "change-password", "Nuova chiave"); }, true},
      {"decrypt", "decryption into a new archive, then its activation", true, open,
       [](Session& s, Json& c, const auto&) { return key_action(s, c, "decrypt", "In chiaro"); }, true},
      {"portable-copy", "portable copy of the archive into a new file", false, open,
       [](Session& s, Json& c, const auto&) {
         return expect(s.call("archive_action", at(c["session"], c["revision"], {{"kind", "copy"}}),
                              fresh_target(c, "Copia")),
                       "archive_action copy");
       }},
      {"backup-run", "a manual backup run with rotation (one copy kept, cleanup on)", false,
       [open_with_copy](Session& s, Json& c, const auto& answered) -> Status {
         VL_RETURN_IF_ERROR(open_with_copy(s, c, answered));
         const Json keep_one = {{"frequency", "daily"}, {"retention", 1}, {"cleanup", true}};
         return expect(s.call("backup_settings", at(c["session"], c["revision"], {{"settings", keep_one}})),
                       "backup_settings");
       },
       [](Session& s, Json& c, const auto&) -> Status {
         const Answered started = s.call("backup_start", at(c["session"], c["revision"], {{"manual", true}}));
         VL_RETURN_IF_ERROR(expect(started, "backup_start"));
         if (started.value != Json(true)) return Error::message("backup_start started no run");
         auto settled = settled_backups(s, c, true);
         if (!settled.ok()) return settled.error();
         return {};
       },
       false, /*backups=*/true},
      {"restore-backup", "restore of a backup copy into a new file", false, open_with_copy,
       [](Session& s, Json& c, const auto&) {
         const Json restore = {{"entry", c["entry"]}, {"restore", true}, {"consent", true}};
         return expect(s.call("backup_verify", at(c["session"], c["revision"], restore), fresh_target(c, "Ripristino")),
                       "backup_verify restore");
       },
       false, /*backups=*/true},
      {"migrate", "migration of the plain JSON store into a new archive, then its activation", false, open,
       [](Session& s, Json& c, const auto&) -> Status {
         const Answered prepared = s.call("archive_action", at(c["session"], c["revision"], {{"kind", "migrate"}}),
                                          fresh_target(c, "Migrato"));
         VL_RETURN_IF_ERROR(expect(prepared, "archive_action migrate"));
         return expect(
             s.call("activate_archive", at(c["session"], c["revision"], {{"token", prepared.value["token"]}})),
             "activate_archive");
       },
       true, false, /*legacy_before=*/true},
  };
}

// --- The notebook as it is found ----------------------------------------------------------------

// Everything the user would see, or why it cannot be seen.
struct Found {
  bool ok = false;
  std::string content;  // canonical metadata and every lesson, in tree order
  std::string problem;
};

Result<std::string> verify_file(const std::string& path, bool encrypted, const std::string& key) {
  VL_ASSIGN_OR_RETURN(const archive::SharedPassword password, archive::Password::make(key));
  VL_ASSIGN_OR_RETURN(archive::Connection db, archive::connect_key(path, true, encrypted ? password.get() : nullptr));
  auto verified = incremental::verify(db, incremental::VerifyOptions{.deep = true, .search = true});
  if (!verified.ok()) return verified.error();
  return std::string("ok");
}

// An archive file the program wrote, whichever of the test's keys it has.
Status verify_any_key(const std::string& path) {
  VL_ASSIGN_OR_RETURN(const bool encrypted, archive::crypto::encrypted(path));
  auto verified = verify_file(path, encrypted, kPassword);
  if (!verified.ok() && encrypted) verified = verify_file(path, true, kNewPassword);
  if (!verified.ok()) return verified.error();
  return {};
}

std::string file_text(const std::string& path) {
  std::string text;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
  }
  return text;
}

// The side files: every archive written beside the data directory (portable copies, converted,
// migrated and restored archives) verifies deep, and every copy the backup catalog records is
// there with its recorded size and verifies deep. Empty when all is well.
std::string side_files_problem(const std::string& data) {
  const fs::path home = fs::path(data).parent_path();
  for (const auto& entry : fs::directory_iterator(home)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || !name.ends_with(".velmoranotes")) continue;
    // The older-format copy an upgrade keeps is read by the older format's rules only.
    if (name.find(".migration-v4.") != std::string::npos) continue;
    if (Status verified = verify_any_key(entry.path().string()); !verified.ok()) {
      return name + " does not verify: " + verified.error().text();
    }
  }
  const fs::path catalog_path = fs::path(data) / std::string(backups::kCatalogName);
  if (!fs::exists(catalog_path)) return {};
  auto catalog = backups::parse_catalog(file_text(catalog_path.string()));
  if (!catalog.ok()) return "backup catalog unreadable: " + catalog.error().text();
  for (const backups::Origin& origin : catalog->origins) {
    for (const backups::Receipt& receipt : origin.receipts) {
      std::error_code error;
      const auto size = fs::file_size(receipt.path, error);
      if (error) return "backup copy " + receipt.id + " recorded but missing";
      if (size != receipt.bytes) return "backup copy " + receipt.id + " has another size than recorded";
      if (Status verified = verify_any_key(receipt.path); !verified.ok()) {
        return "backup copy " + receipt.id + " does not verify: " + verified.error().text();
      }
    }
  }
  return {};
}

// The notebook's nodes without their times, and every live lesson's blocks.
Json content_of(const Json& workspace, const std::function<Result<Json>(const std::string& id)>& blocks) {
  Json content = Json::object();
  Json nodes = workspace["navigation"]["nodes"];
  for (Json& node : nodes) node.erase("updatedAt");
  content["nodes"] = nodes;
  content["lessons"] = Json::object();
  for (const Json& node : workspace["navigation"]["nodes"]) {
    if (node["kind"] != "lesson" || !node["deletedAt"].is_null()) continue;
    const std::string id = node["id"];
    auto lesson = blocks(id);
    if (!lesson.ok()) return Json{{"problem", "lesson " + id + ": " + lesson.error().text()}};
    content["lessons"][id] = std::move(lesson).value();
  }
  return content;
}

Found inspect(const std::string& data) {
  Found found;
  Json context{{"data", data}};
  std::string path;
  bool encrypted = false;
  bool legacy = false;
  {
    Session s(data);
    if (Status opened = open_notebook(s, context); !opened.ok()) {
      found.problem = "does not open: " + opened.error().text();
      return found;
    }
    const Answered info = s.call("archive_info");
    if (!info.ok) {
      found.problem = "archive_info: " + info.text;
      return found;
    }
    path = info.value.value("path", "");
    encrypted = info.value.value("encrypted", false);
    legacy = info.value.value("kind", "") == "legacy";
    const Answered loaded = s.call("load_workspace");
    if (!loaded.ok) {
      found.problem = "second load: " + loaded.text;
      return found;
    }
    auto workspace = parse_json(loaded.value["raw"].get<std::string>());
    if (!workspace.ok()) {
      found.problem = "workspace text: " + workspace.error().text();
      return found;
    }
    const std::string session = loaded.value["session"];
    Json content = content_of(*workspace, [&](const std::string& id) -> Result<Json> {
      if (legacy) {
        // The plain store keeps every lesson inside the one document.
        const Json& doc = (*workspace)["id"] == id ? *workspace : (*workspace)["navigation"]["documents"][id];
        return doc["blocks"];
      }
      const Answered lesson = s.call("load_lesson", at(session, 0, {{"id", id}}));
      if (!lesson.ok) return Error::message(lesson.text);
      return lesson.value["blocks"];
    });
    if (content.contains("problem")) {
      found.problem = content["problem"];
      return found;
    }
    // Which key opens it belongs to the state: a change of key lands whole or not at all.
    content["key"] = !info.value.value("encrypted", false) ? "none" : context.value("password", std::string(kPassword));
    found.content = canonical_json(content);
  }
  // The session is closed: nobody holds the archive now.
  if (!legacy) {
    // The password that opened the notebook, before or after a change of password.
    const std::string key = context.value("password", std::string(kPassword));
    if (auto verified = verify_file(path, encrypted, key); !verified.ok()) {
      found.problem = "archive does not verify: " + verified.error().text();
      return found;
    }
    const std::string bak = path + ".bak";
    // A foreign file left as ".bak" by the checkpoint case is the user's: it stays as it is.
    if (fs::exists(bak) && file_text(bak) != kForeignBak) {
      if (auto verified = verify_file(bak, encrypted, key); !verified.ok()) {
        found.problem = ".bak does not verify: " + verified.error().text();
        return found;
      }
    }
  }
  if (const std::string problem = side_files_problem(data); !problem.empty()) {
    found.problem = problem;
    return found;
  }
  backend::Backend plain(data, std::make_shared<backend::BackupPort>());
  if (auto selected = plain.selected_path(); !selected.ok() || (!*selected && !legacy)) {
    found.problem = "selection file unreadable";
    return found;
  }
  found.ok = true;
  return found;
}

// --- Processes ----------------------------------------------------------------------------------

// Runs `body` in a forked child and returns its wait status; what it writes to the given fd
// comes back in `out`. With `kill_after`, the child is killed that long after it wrote "P\n".
int in_child(const std::function<int(int fd)>& body, std::string* out,
             std::optional<std::chrono::microseconds> kill_after = {}) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::abort();
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) std::abort();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const int code = body(pipe_fds[1]);
    ::_exit(code);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  bool killed = !kill_after;
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (!killed && text.find("P\n") != std::string::npos) {
      std::this_thread::sleep_for(*kill_after);
      ::kill(child, SIGKILL);
      killed = true;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (out) *out = text;
  return status;
}

void write_text(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// What the child of one point reports, one line each: "P" when the preparation is done and the
// operation starts, "A" when a save was answered, "D" when the operation finished, "E <text>"
// when it failed, "C <writes> <syncs> <truncates>" with the VFS counts, "F <n>..." with the file
// layer's counts of kFileCalls, "T <microseconds>" with the operation's time, "R" when the retry
// after a fault succeeded.
struct Report {
  bool answered = false;
  bool done = false;
  bool retried = false;
  std::string error;
  std::uint64_t writes = 0, syncs = 0, truncates = 0;
  std::map<::velmora::fs::Op, std::uint64_t> file_calls;
  std::int64_t micros = 0;
};

// The calls of the program's file layer that the fs modes break.
constexpr ::velmora::fs::Op kFileCalls[] = {::velmora::fs::Op::kWrite, ::velmora::fs::Op::kSync,
                                            ::velmora::fs::Op::kSyncDir, ::velmora::fs::Op::kRename,
                                            ::velmora::fs::Op::kLink};

Report parse_report(const std::string& text) {
  Report report;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line == "A") report.answered = true;
    if (line == "D") report.done = true;
    if (line == "R") report.retried = true;
    if (line.rfind("E ", 0) == 0) report.error = line.substr(2);
    if (line.rfind("T ", 0) == 0) report.micros = std::stoll(line.substr(2));
    if (line.rfind("C ", 0) == 0) {
      std::sscanf(line.c_str(), "C %lu %lu %lu", &report.writes, &report.syncs, &report.truncates);
    }
    if (line.rfind("F ", 0) == 0) {
      std::size_t at = 2;
      for (const auto op : kFileCalls) {
        std::size_t used = 0;
        report.file_calls[op] = std::stoull(line.substr(at), &used);
        at += used;
      }
    }
    start = end + 1;
  }
  return report;
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// One way to break an operation: a plan for SQLite's calls, one for the program's file layer.
struct Point {
  vfs::Plan sqlite;
  ::velmora::fs::FaultEnv::Plan files;
  std::string label;
};

// The file layer of the child: a FaultEnv that sees only the program's own calls. The calls of
// SQLite's file layer are broken by the fault VFS, which counts them itself; here they pass.
class FileLayer final : public ::velmora::fs::Env {
 public:
  ::velmora::fs::FaultEnv faults;

  Result<::velmora::fs::UniqueFd> open(const std::string& path, int flags, mode_t mode) override {
    return faults.open(path, flags, mode);
  }
  Result<std::size_t> read(int fd, std::span<char> buffer) override { return faults.read(fd, buffer); }
  Status write(int fd, std::string_view bytes) override { return faults.write(fd, bytes); }
  Status sync(int fd) override { return faults.sync(fd); }
  Status rename(const std::string& from, const std::string& to) override { return faults.rename(from, to); }
  Status rename_new(const std::string& from, const std::string& to) override { return faults.rename_new(from, to); }
  Status link(const std::string& from, const std::string& to) override { return faults.link(from, to); }
  Status unlink(const std::string& path) override { return faults.unlink(path); }
  Status unlink_at(int dir_fd, const std::string& name) override { return faults.unlink_at(dir_fd, name); }
  Status remove_dir(const std::string& path) override { return faults.remove_dir(path); }
  Status mkdir(const std::string& path, mode_t mode) override { return faults.mkdir(path, mode); }
  Result<::velmora::fs::FileStat> lstat(const std::string& path) override { return faults.lstat(path); }
  Result<::velmora::fs::FileStat> stat(const std::string& path) override { return faults.stat(path); }
  Result<std::string> canonical(const std::string& path) override { return faults.canonical(path); }
  Result<::velmora::fs::FileStat> fstat(int fd) override { return faults.fstat(fd); }
  Result<::velmora::fs::FileStat> lstat_at(int dir_fd, const std::string& name) override {
    return faults.lstat_at(dir_fd, name);
  }
  Status lock(int fd) override { return faults.lock(fd); }
  Result<std::vector<std::string>> list(const std::string& dir) override { return faults.list(dir); }
};

FileLayer* child_files = nullptr;

// A power cut of either layer takes the other's unflushed data with it.
void cut_the_files() { (void)child_files->faults.crash(); }

// Runs the operation in this (child) process under `point`, reporting on `fd`.
int run_operation(const Operation& op, const std::string& data, const Point& point, bool retry, int fd) {
  if (!vfs::install().ok()) return 3;
  vfs::set_plan({});
  static FileLayer files;
  child_files = &files;
  files.faults.clear();
  files.faults.on_power_cut([] { vfs::drop_unsynced(); });
  vfs::on_power_cut(&cut_the_files);
  ::velmora::fs::ScopedEnv seam(files);
  Session s(data, op.backups);
  Json context{{"data", data}};
  const auto answered = [fd] { write_text(fd, "A\n"); };
  const auto quiet = [] {};
  if (Status prepared = op.prepare(s, context, quiet); !prepared.ok()) {
    write_text(fd, "E prepare: " + one_line(prepared.error().text()) + "\n");
    return 4;
  }
  write_text(fd, "P\n");
  // What the preparation wrote is on disk: a power cut takes only what the operation left unflushed.
  files.faults.settle();
  const auto start = std::chrono::steady_clock::now();
  files.faults.plan(point.files);
  vfs::set_plan(point.sqlite);
  const Status ran = op.run(s, context, answered);
  write_text(fd, "T " + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::steady_clock::now() - start).count()) + "\n");
  write_text(fd, "C " + std::to_string(vfs::count(vfs::Call::kWrite)) + " " + std::to_string(vfs::count(vfs::Call::kSync)) +
                     " " + std::to_string(vfs::count(vfs::Call::kTruncate)) + "\n");
  std::string counts = "F";
  for (const auto call : kFileCalls) counts += " " + std::to_string(files.faults.count(call));
  write_text(fd, counts + "\n");
  vfs::set_plan({});
  files.faults.clear();
  if (ran.ok()) {
    write_text(fd, "D\n");
    return 0;
  }
  write_text(fd, "E " + one_line(ran.error().text()) + "\n");
  if (retry) {
    // The fault is gone: the same command in the same process must now succeed.
    const Status again = op.run(s, context, answered);
    if (again.ok()) write_text(fd, "D\nR\n");
    else write_text(fd, "E retry: " + one_line(again.error().text()) + "\n");
  }
  return 0;
}

// --- Preparing a notebook -------------------------------------------------------------------------

Status make_notebook(const std::string& data, bool encrypted, bool legacy = false) {
  if (legacy) {
    // The plain store of the versions before archives: one document in the data directory.
    storage::Store store(data);
    VL_RETURN_IF_ERROR(store.acquire());
    VL_ASSIGN_OR_RETURN(const storage::Loaded loaded, store.load());
    return store.save(canonical_json(starter()), loaded.session, 1);
  }
  Session s(data);
  const Answered loaded = s.call("load_workspace", {{"initialRaw", starter().dump()}});
  VL_RETURN_IF_ERROR(expect(loaded, "first start"));
  if (!encrypted) return {};
  Json context{{"data", data}, {"session", loaded.value["session"]}, {"revision", 0}};
  return key_action(s, context, "encrypt", "Cifrato");
}

bool faulty_mode(const std::string& mode) { return mode == "fault" || mode == "fs-fault"; }

std::size_t count_files(const fs::path& dir) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) files += entry.is_directory() ? 0 : 1;
  return files;
}

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

// --- The driver -----------------------------------------------------------------------------------

struct Tally {
  std::uint64_t points = 0;
  std::uint64_t bad = 0;
  std::uint64_t faults = 0;  // faults that reached a call
  std::uint64_t known = 0;   // bad points of a fault named with --known
};

struct Options {
  std::set<std::string> ops;
  std::set<std::string> modes;
  std::uint64_t stride = 1;
  std::uint64_t points = 0;  // at most this many points per operation and mode (0: all)
  std::set<std::string> known;
  std::uint64_t random = 20;
  std::uint64_t seed = 1;
  std::string keep;
  bool verbose = false;
};

class Driver {
 public:
  Driver(const Options& options, fs::path root) : options_(options), root_(std::move(root)), random_(options.seed) {}

  bool run(const Operation& op) {
    // Every run uses the same directory, so that the absolute paths the notebook keeps (the
    // selection file, the catalog) stay right; `prepared` is the snapshot each point starts from.
    const fs::path base = root_ / op.name;
    const fs::path work = base / "work";
    const fs::path prepared = base / "prepared";
    fs::create_directories(work / "home");
    std::string text;
    const int made = in_child(
        [&](int fd) {
          const Status status = make_notebook(work_data(work), op.encrypted_before, op.legacy_before);
          if (!status.ok()) write_text(fd, status.error().text());
          return status.ok() ? 0 : 1;
        },
        &text);
    if (made != 0) return complain(op.name, "cannot prepare the notebook: " + text);
    copy_tree(work, prepared);

    // The states before and after, and the calls the operation makes, from runs without faults.
    in_child(
        [&](int) {
          Session s(work_data(work), op.backups);
          Json context{{"data", work_data(work)}};
          return op.prepare(s, context, [] {}).ok() ? 0 : 1;
        },
        nullptr);
    const Found before_found = inspect_in_child(work_data(work));
    if (!before_found.ok) return complain(op.name, "the notebook before the operation: " + before_found.problem);
    const std::string& before = before_found.content;
    copy_tree(prepared, work);
    const Report reference = run_point(op, work, Point{}, false, {});
    if (!reference.done) return complain(op.name, "the operation fails without faults: " + reference.error);
    const Found after_found = inspect_in_child(work_data(work));
    if (!after_found.ok) return complain(op.name, "the notebook after the operation: " + after_found.problem);
    const std::string& after = after_found.content;
    const std::chrono::microseconds duration(reference.micros);

    const std::size_t reference_files = count_files(work);
    std::printf("%s: %s; %lu writes, %lu syncs, %lu truncations through SQLite; file layer:", op.name.c_str(),
                op.description.c_str(), reference.writes, reference.syncs, reference.truncates);
    for (const auto call : kFileCalls) {
      std::printf(" %lu %s", reference.file_calls.count(call) ? reference.file_calls.at(call) : 0,
                  ::velmora::fs::op_name(call));
    }
    std::printf("\n");
    std::fflush(stdout);

    using FilePlan = ::velmora::fs::FaultEnv::Plan;
    const auto file_calls = [&](::velmora::fs::Op call) {
      return reference.file_calls.count(call) ? reference.file_calls.at(call) : std::uint64_t{0};
    };
    // Writes come in the thousands for a copy; flushes, renames and links are few and each one
    // is a step of an ordering, so every one of them is taken.
    const auto stride_of = [&](::velmora::fs::Op call) {
      return call == ::velmora::fs::Op::kWrite ? options_.stride : std::max<std::uint64_t>(1, options_.stride / 4);
    };
    bool good = true;
    for (const std::string mode : {"crash", "powercut", "fs-crash", "fs-powercut", "random", "fault", "fs-fault"}) {
      if (!options_.modes.count(mode)) continue;
      Tally tally;
      std::vector<Point> points;
      if (mode == "crash" || mode == "powercut") {
        const bool cut = mode == "powercut";
        for (std::uint64_t n = 1; n <= reference.writes; n += options_.stride) {
          points.push_back({vfs::Plan{.action = vfs::Plan::Action::kCrash, .call = vfs::Call::kWrite, .nth = n, .power_cut = cut},
                            {}, "after write " + std::to_string(n)});
        }
        for (std::uint64_t n = 1; n <= reference.syncs; n += std::max<std::uint64_t>(1, options_.stride / 4)) {
          points.push_back({vfs::Plan{.action = vfs::Plan::Action::kCrash, .call = vfs::Call::kSync, .nth = n, .power_cut = cut},
                            {}, "after sync " + std::to_string(n)});
        }
      } else if (mode == "fs-crash" || mode == "fs-powercut") {
        const bool cut = mode == "fs-powercut";
        for (const auto call : kFileCalls) {
          for (std::uint64_t n = 1; n <= file_calls(call); n += stride_of(call)) {
            points.push_back({{}, FilePlan{.action = FilePlan::Action::kCrash, .op = call, .nth = n, .power_cut = cut},
                              std::string("after file ") + ::velmora::fs::op_name(call) + " " + std::to_string(n)});
          }
        }
      } else if (mode == "fault") {
        for (std::uint64_t n = 1; n <= reference.writes; n += options_.stride) {
          const int code = (n / options_.stride) % 2 == 0 ? SQLITE_FULL : SQLITE_IOERR_WRITE;
          points.push_back({vfs::Plan{.action = vfs::Plan::Action::kFail, .call = vfs::Call::kWrite, .nth = n, .code = code},
                            {}, std::string(code == SQLITE_FULL ? "SQLITE_FULL" : "SQLITE_IOERR_WRITE") + " at write " +
                                std::to_string(n)});
        }
        for (std::uint64_t n = 1; n <= reference.syncs; n += std::max<std::uint64_t>(1, options_.stride / 4)) {
          points.push_back({vfs::Plan{.action = vfs::Plan::Action::kFail, .call = vfs::Call::kSync, .nth = n,
                                      .code = SQLITE_IOERR_FSYNC},
                            {}, "SQLITE_IOERR_FSYNC at sync " + std::to_string(n)});
        }
        for (std::uint64_t n = 1; n <= reference.truncates; ++n) {
          points.push_back({vfs::Plan{.action = vfs::Plan::Action::kFail, .call = vfs::Call::kTruncate, .nth = n,
                                      .code = SQLITE_IOERR_TRUNCATE},
                            {}, "SQLITE_IOERR_TRUNCATE at truncation " + std::to_string(n)});
        }
      } else if (mode == "fs-fault") {
        for (const auto call : kFileCalls) {
          for (std::uint64_t n = 1; n <= file_calls(call); n += stride_of(call)) {
            // A write meets a full disk or a failing one in turn; the other calls fail with EIO.
            const int error = call == ::velmora::fs::Op::kWrite && (n / stride_of(call)) % 2 == 0 ? ENOSPC : EIO;
            points.push_back({{}, FilePlan{.action = FilePlan::Action::kFail, .op = call, .nth = n, .error = error},
                              std::string(error == ENOSPC ? "ENOSPC" : "EIO") + " at file " +
                                  ::velmora::fs::op_name(call) + " " + std::to_string(n)});
          }
        }
      } else {
        for (std::uint64_t i = 0; i < options_.random; ++i) {
          points.push_back({{}, {}, "random kill " + std::to_string(i + 1)});
        }
      }
      if (options_.points > 0 && points.size() > options_.points) {
        // Evenly spread over the operation, the last call included.
        std::vector<Point> spread;
        for (std::uint64_t i = 0; i < options_.points; ++i) {
          spread.push_back(points[options_.points == 1 ? points.size() / 2
                                                       : i * (points.size() - 1) / (options_.points - 1)]);
        }
        points = std::move(spread);
      }
      for (const Point& point : points) {
        const std::string& label = point.label;
        const bool faulty = faulty_mode(mode);
        copy_tree(prepared, work);
        std::optional<std::chrono::microseconds> kill_after;
        if (mode == "random") {
          std::uniform_int_distribution<std::int64_t> pick(0, std::max<std::int64_t>(1, duration.count()));
          kill_after = std::chrono::microseconds(pick(random_));
        }
        const Report report = run_point(op, work, point, faulty, kill_after);
        ++tally.points;
        if (faulty && !report.error.empty()) ++tally.faults;
        std::string problem;
        // A failed attempt leaves no file behind: the retry made exactly the files of a clean run.
        if (faulty && report.done && count_files(work) != reference_files) {
          problem = "the failed attempt left files behind (" + std::to_string(count_files(work)) + " files, " +
                    std::to_string(reference_files) + " without the fault)";
        }
        if (problem.empty()) problem = judge(op, mode, work, report, before, after);
        const std::string known = known_fault(problem);
        if (!problem.empty() && !known.empty()) {
          ++tally.known;
          std::printf("  KNOWN %s %s %s: %s: %s\n", op.name.c_str(), mode.c_str(), label.c_str(), known.c_str(),
                      problem.c_str());
          std::fflush(stdout);
        } else if (!problem.empty()) {
          ++tally.bad;
          std::printf("  BAD %s %s %s: %s\n", op.name.c_str(), mode.c_str(), label.c_str(), problem.c_str());
          std::fflush(stdout);
          if (!options_.keep.empty()) copy_tree(work, fs::path(options_.keep) / (op.name + "-" + mode + "-" + std::to_string(tally.points)));
        } else if (options_.verbose) {
          std::printf("  ok %s %s %s%s\n", op.name.c_str(), mode.c_str(), label.c_str(),
                      report.error.empty() ? "" : (" (" + report.error + ")").c_str());
        }
      }
      std::printf("crash-test: %s %s %lu points, %lu bad%s%s\n", op.name.c_str(), mode.c_str(), tally.points, tally.bad,
                  tally.known ? (", " + std::to_string(tally.known) + " known").c_str() : "",
                  faulty_mode(mode) ? (", " + std::to_string(tally.faults) + " refused with an error").c_str() : "");
      std::fflush(stdout);
      good = good && tally.bad == 0;
    }
    return good;
  }

 private:
  static std::string work_data(const fs::path& work) { return (work / "home" / "data").string(); }

  // The name of a fault already filed and being mended elsewhere, when --known lists it and
  // `problem` is its symptom; such points are reported apart and do not fail the run.
  std::string known_fault(const std::string& problem) const {
    // A rollback journal left hot by the crash, met by the read-only first connection of the open.
    if (options_.known.count("hot-journal") && problem.find("does not open") != std::string::npos &&
        (problem.find("VL_ACCESS_DENIED") != std::string::npos || problem.find("Password non valida") != std::string::npos)) {
      return "hot-journal";
    }
    return {};
  }

  bool complain(const std::string& op, const std::string& text) {
    std::printf("  BAD %s: %s\n", op.c_str(), text.c_str());
    std::fflush(stdout);
    return false;
  }

  Report run_point(const Operation& op, const fs::path& work, const Point& point, bool retry,
                   std::optional<std::chrono::microseconds> kill_after) {
    std::string text;
    in_child([&](int fd) { return run_operation(op, work_data(work), point, retry, fd); }, &text, kill_after);
    return parse_report(text);
  }

  Found inspect_in_child(const std::string& data) {
    std::string text;
    in_child(
        [&](int fd) {
          const Found found = inspect(data);
          write_text(fd, (found.ok ? "1" : "0") + (found.ok ? found.content : found.problem));
          return 0;
        },
        &text);
    Found found;
    found.ok = !text.empty() && text[0] == '1';
    (found.ok ? found.content : found.problem) = text.empty() ? "the checking process died" : text.substr(1);
    return found;
  }

  // Empty when the point left a sound notebook; else what is wrong.
  std::string judge(const Operation& op, const std::string& mode, const fs::path& work, const Report& report,
                    const std::string& before, const std::string& after) {
    if (faulty_mode(mode)) {
      if (!report.done) return "the operation failed again once the fault was gone: " + report.error;
      if (!report.error.empty() && !report.retried) return "no retry after the refusal: " + report.error;
    }
    const Found found = inspect_in_child(work_data(work));
    if (!found.ok) return found.problem;
    if (found.content != before && found.content != after) return "neither the state before nor after the operation";
    if (report.answered && found.content != after) return "an answered save is missing";
    if (faulty_mode(mode) && found.content != after) return "the retried operation did not land";
    // The same operation succeeds on what survived (a landed change of key has no "again").
    if (op.changes_key && found.content == after) return {};
    const Report again = run_point(op, work, Point{}, false, {});
    if (!again.done) return "the operation fails afterwards: " + again.error;
    return {};
  }

  const Options& options_;
  fs::path root_;
  std::mt19937_64 random_;
};

// --- A real full disk ------------------------------------------------------------------------------

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) names.insert(entry.path().string());
  return names;
}

// On `mount` (a small file system of its own, e.g. a tmpfs of a few MiB): a notebook, then a file
// that takes every free byte, then each operation that writes. Each must fail, leave the notebook
// as it was and no new file behind; once the filler is gone the same operation succeeds.
bool full_disk(const fs::path& mount) {
  const fs::path work = mount / "work";
  const std::string data = (work / "home" / "data").string();
  fs::create_directories(work / "home");
  std::string text;
  if (in_child([&](int fd) {
        const Status made = make_notebook(data, false);
        if (!made.ok()) write_text(fd, made.error().text());
        return made.ok() ? 0 : 1;
      }, &text) != 0) {
    std::printf("  BAD full disk: cannot prepare the notebook: %s\n", text.c_str());
    return false;
  }
  bool good = true;
  for (const Operation& op : operations()) {
    // The notebook here is a plain archive without a backup history.
    if (op.encrypted_before || op.legacy_before || op.backups) continue;
    const std::string before = [&] {
      std::string content;
      in_child([&](int fd) {
        const Found found = inspect(data);
        write_text(fd, found.ok ? found.content : "");
        return 0;
      }, &content);
      return content;
    }();
    const fs::path filler = mount / "filler";
    {
      std::FILE* file = std::fopen(filler.c_str(), "wb");
      if (file == nullptr) return false;
      const std::string block(65536, 'x');
      while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
      }
      std::fclose(file);
      // The last bytes, one at a time.
      file = std::fopen(filler.c_str(), "ab");
      while (file != nullptr && std::fputc('x', file) != EOF && std::fflush(file) == 0) {
      }
      if (file != nullptr) std::fclose(file);
    }
    const auto files_before = names_in(work);
    std::string report_text;
    in_child([&](int fd) { return run_operation(op, data, Point{}, false, fd); }, &report_text);
    const Report failed = parse_report(report_text);
    const auto files_after = names_in(work);
    fs::remove(filler);
    std::string problem;
    std::string after;
    in_child([&](int fd) {
      const Found found = inspect(data);
      write_text(fd, found.ok ? "1" + found.content : "0" + found.problem);
      return 0;
    }, &after);
    if (after.empty() || after[0] != '1') problem = "the notebook does not open: " + after;
    else if (failed.done) problem.clear();  // it fitted: nothing to prove
    else if (after.substr(1) != before) problem = "the failed operation changed the notebook";
    else if (files_after != files_before) {
      for (const auto& name : files_after) {
        if (!files_before.count(name)) problem += " left " + fs::path(name).filename().string();
      }
    }
    std::string retry_text;
    if (problem.empty() && !failed.done) {
      in_child([&](int fd) { return run_operation(op, data, Point{}, false, fd); }, &retry_text);
      if (!parse_report(retry_text).done) problem = "fails once space is back: " + parse_report(retry_text).error;
    }
    std::printf("crash-test: full disk %s: %s%s\n", op.name.c_str(),
                failed.done ? "fitted" : ("refused (" + failed.error + ")").c_str(),
                problem.empty() ? ", sound" : (", BAD:" + problem).c_str());
    std::fflush(stdout);
    good = good && problem.empty();
  }
  return good;
}

int main_with(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "velmora_crash: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--op") options.ops.insert(value());
    else if (arg == "--mode") options.modes.insert(value());
    else if (arg == "--points") options.points = std::stoull(value());
    else if (arg == "--known") options.known.insert(value());
    else if (arg == "--stride") options.stride = std::max<std::uint64_t>(1, std::stoull(value()));
    else if (arg == "--random") options.random = std::stoull(value());
    else if (arg == "--seed") options.seed = std::stoull(value());
    else if (arg == "--keep") options.keep = value();
    else if (arg == "--verbose") options.verbose = true;
    else if (arg == "--full-disk") return full_disk(value()) ? 0 : 1;
    else if (arg == "--list") {
      for (const Operation& op : operations()) std::printf("%-16s %s\n", op.name.c_str(), op.description.c_str());
      return 0;
    } else {
      std::fprintf(stderr, "usage: velmora_crash [--op NAME]... [--mode crash|powercut|fs-crash|fs-powercut|random|fault|fs-fault]... [--stride N] "
                           "[--points N] [--known NAME] [--random N] [--seed S] [--keep DIR] [--verbose] [--list]\n");
      return 2;
    }
  }
  if (options.modes.empty()) options.modes = {"crash", "powercut", "fs-crash", "fs-powercut", "random", "fault", "fs-fault"};
  const fs::path root = fs::temp_directory_path() / ("velmora-crash-" + unique());
  fs::create_directories(root);
  ::setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
  bool good = true;
  std::size_t ran = 0;
  for (const Operation& op : operations()) {
    if (!options.ops.empty() && !options.ops.count(op.name)) continue;
    ++ran;
    Driver driver(options, root);
    good = driver.run(op) && good;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  if (ran == 0) {
    std::fprintf(stderr, "velmora_crash: no such operation (see --list)\n");
    return 2;
  }
  return good ? 0 : 1;
}

}  // namespace
}  // namespace velmora::crash

int main(int argc, char** argv) { return velmora::crash::main_with(argc, argv); }
