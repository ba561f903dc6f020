// The project's speed record: generates notebooks of three sizes, plain and encrypted, and
// measures what a session costs on each: opening to the lazy workspace, loading a lesson, the
// session's full verification in the background and the first save after it, the keystroke save
// with its phases (the replay that brings the ".bak" forward, the write), the bytes each save
// writes, searches of one to three prefix terms, and the limits the figures are held against — a
// bare transaction writing the same lesson's rows and search rows on the same kind of connection,
// and one keyed connection to the file.
//
//   velmora-bench-suite [--sizes small,medium,large] [--modes plain,encrypted] [--runs N] [--keep DIR]
//                       [--max-seconds S]
//
// Every operation runs through the units a session uses. The save is timed in phases through the
// hooks the archive object hands to save_patch (identity check, checkpoint): the waiting phase
// runs from the first identity check to the checkpoint, the write phase from the second identity
// check to the commit.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "archive/files.h"
#include "archive/password.h"
#include "archive/schema.h"
#include "archive/sqlite.h"
#include "backend/open_archive.h"
#include "backups/service.h"
#include "core/sha256.h"
#include "core/unique.h"
#include "incremental/background_verification.h"
#include "incremental/checkpoint.h"
#include "incremental/metadata.h"
#include "incremental/search_query.h"
#include "incremental/session.h"
#include "measurements.h"
#include "notebook_generator.h"
#include "search/search_index.h"

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;

constexpr char kPassword[] = "bench-password-correct-horse";
constexpr char kPlainName[] = "plain.velmoranotes";
constexpr char kEncryptedName[] = "encrypted.velmoranotes";
constexpr char kPlainMarker[] = "complete-plain";
constexpr char kEncryptedMarker[] = "complete-encrypted";

struct Options {
  std::vector<Shape> shapes;
  int runs = 20;
  double max_seconds = 60;
  std::optional<std::string> keep;
  bool plain = true;
  bool encrypted = true;
  std::uint64_t seed = 20261215;
};

void say(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// --- A session on one archive, timed through its hooks -------------------------------------------

// When save_patch reached each hook; reset before every patch.
struct PhaseClock {
  int identity_checks = 0;
  Clock::time_point identity[2];
  std::optional<Clock::time_point> checkpoint_start;
  std::optional<Clock::time_point> checkpoint_end;
};

// The pieces of an open archive with the hooks the archive object gives save_patch: the identity
// of the file by device and inode, the ".bak" checkpoint that follows the patches, the session's
// full verification started at open on its own connection, and the file flush.
class Session {
 public:
  static Result<std::unique_ptr<Session>> open(const std::string& path, archive::SharedPassword password) {
    // The archives here are already incremental, so the upgrade path is never taken.
    const incremental::SnapshotOpener no_snapshot = [](const std::string&, const archive::Password*)
        -> Result<incremental::OpenedArchive> { return Error::message("archivio non incrementale"); };
    const incremental::SafetyCopier no_copy = [](const archive::Connection&, const std::string&) -> Status {
      return Error::message("archivio non incrementale");
    };
    VL_ASSIGN_OR_RETURN(incremental::OpenedArchive opened,
                        incremental::open_incremental_key(path, password.get(), no_snapshot, no_copy));
    if (!opened.state.search_available) return Error::message("indice di ricerca non disponibile");
    auto session = std::unique_ptr<Session>(new Session(std::move(opened), std::move(password)));
    session->verification_ = incremental::BackgroundVerification::start(session->opened_.path, session->password_);
    return session;
  }

  incremental::OpenedArchive& opened() { return opened_; }
  const archive::Connection& db() const { return opened_.db; }
  incremental::IncrementalState& state() { return opened_.state; }
  incremental::Checkpoint& checkpoint() { return *checkpoint_; }
  // Waits for the session's full verification.
  Status verified() { return verification_ ? verification_->wait() : Status(); }

  incremental::ArchiveHooks hooks(PhaseClock* clock) {
    return incremental::ArchiveHooks{
        .check_identity = [this, clock]() -> Status {
          VL_ASSIGN_OR_RETURN(const archive::FileIdentity now, archive::identity(opened_.path));
          if (!now.same_file(opened_.identity)) return Error::message("file archivio sostituito");
          if (clock != nullptr && clock->identity_checks < 2) clock->identity[clock->identity_checks++] = Clock::now();
          return {};
        },
        .checkpoint = [this, clock]() -> Status {
          if (clock != nullptr) clock->checkpoint_start = Clock::now();
          const Json& meta = *opened_.state.metadata;
          VL_RETURN_IF_ERROR(checkpoint_->prepare(opened_.db, opened_.state, meta.at("archiveId").get<std::string>()));
          if (clock != nullptr) clock->checkpoint_end = Clock::now();
          return {};
        },
        .sync_file = [this] { return archive::sync_file(opened_.path); },
        .full_verification = [this]() -> Status { return verified(); },
        .before_commit = nullptr,
        .committed = [this](const incremental::CommittedPatch& patch) {
          checkpoint_->follow(opened_.db, opened_.state, patch);
        },
    };
  }

 private:
  Session(incremental::OpenedArchive opened, archive::SharedPassword password)
      : opened_(std::move(opened)), password_(std::move(password)),
        checkpoint_(std::make_unique<incremental::Checkpoint>(opened_.path, password_.get())) {}
  incremental::OpenedArchive opened_;
  archive::SharedPassword password_;
  std::unique_ptr<incremental::Checkpoint> checkpoint_;
  std::unique_ptr<incremental::BackgroundVerification> verification_;
};

// Bytes this process has sent to the storage layer so far (all threads), from /proc/self/io;
// nullopt where the kernel does not account them.
std::optional<std::uint64_t> bytes_written() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return std::nullopt;
}

// --- The keystroke edit -----------------------------------------------------------------------

Json* first_text(Json& node) {
  if (!node.is_object()) return nullptr;
  if (const auto text = node.find("text"); text != node.end() && text->is_string()) return &*text;
  if (const auto content = node.find("content"); content != node.end() && content->is_array()) {
    for (Json& child : *content) {
      if (Json* found = first_text(child)) return found;
    }
  }
  return nullptr;
}

// One lesson whose block `block` gets a few more characters on every edit.
struct Edit {
  Json lesson;
  std::size_t block = 0;
  std::string original;
  int count = 0;

  // The lesson as the editor sends it after the next keystroke, and the edited block.
  const Json& next() {
    ++count;
    Json* text = first_text(lesson["blocks"][block]["content"]);
    *text = original + " nota " + std::to_string(count);
    return lesson;
  }
  std::string patch() { return Json{{"metadata", nullptr}, {"documents", Json::array({next()})}}.dump(); }
};

// --- The limit -----------------------------------------------------------------------------------

// A bare transaction on a copy of the archive, opened with the same settings (journal, flush,
// cipher): the lesson's document row, its block and bubble rows (upserted only where they
// differ, as save_patch does) and the edited block's search row and digest, the generation and
// the replay digest. Statements are prepared once and every text is computed before the clock
// starts: nothing but the database's own work is measured.
class Limit {
 public:
  static Result<std::unique_ptr<Limit>> open(const std::string& path, const archive::Password* password,
                                             const Edit& edit) {
    VL_ASSIGN_OR_RETURN(archive::Connection db, archive::connect_key(path, false, password));
    VL_RETURN_IF_ERROR(archive::writable(db));
    auto limit = std::unique_ptr<Limit>(new Limit(std::move(db)));
    VL_RETURN_IF_ERROR(limit->prepare(edit));
    return limit;
  }

  // Runs a statement on the limit's own connection (a setting for a comparison row).
  Status exec(const std::string& sql) { return db_.exec(sql); }

  // One transaction writing the edit's current state of the lesson. Returns its duration.
  Result<double> run(const Json& lesson, std::size_t block_index) {
    // Texts first, outside the clock.
    Json stored = stored_;
    const Json& block = lesson.at("blocks").at(block_index);
    stored["blocks"][block_index] = block;
    const std::string payload = canonical_json(stored);
    const std::string digest = sha256_hex(payload);
    const std::string block_payload = canonical_json(block);
    search::Entry entry = entry_;
    entry.body.clear();
    search::text(block.at("content"), entry.body);
    const std::string entry_digest = search::entry_digest(entry);
    const std::string patch_digest = sha256_hex(payload + "patch");

    const auto start = Clock::now();
    VL_ASSIGN_OR_RETURN(archive::Transaction tx, archive::Transaction::begin(db_, true));
    VL_RETURN_IF_ERROR(bind_run(*document_, {id_, payload, digest}));
    for (const auto& [id, stored_payload] : blocks_) {
      VL_RETURN_IF_ERROR(bind_run(*block_, {id, id == block_id_ ? block_payload : stored_payload}));
    }
    for (const auto& [id, stored_payload] : bubbles_) VL_RETURN_IF_ERROR(bind_run(*bubble_, {id, stored_payload}));
    // The edited entry leaves the index and comes back under the next rowid.
    VL_RETURN_IF_ERROR(rowid_of_->reset());
    VL_RETURN_IF_ERROR(rowid_of_->bind(1, entry.key));
    VL_ASSIGN_OR_RETURN(const bool found, rowid_of_->step());
    if (!found) return Error::message("riga di ricerca assente");
    const std::int64_t old_rowid = rowid_of_->column_int(0);
    VL_RETURN_IF_ERROR(rowid_of_->reset());
    VL_RETURN_IF_ERROR(drop_->reset());
    VL_RETURN_IF_ERROR(drop_->bind(1, old_rowid));
    VL_RETURN_IF_ERROR(drop_->run());
    VL_RETURN_IF_ERROR(next_rowid_->reset());
    VL_ASSIGN_OR_RETURN(const bool next, next_rowid_->step());
    if (!next) return Error::message("rowid successivo assente");
    const std::int64_t rowid = next_rowid_->column_int(0);
    VL_RETURN_IF_ERROR(next_rowid_->reset());
    VL_RETURN_IF_ERROR(bind_run(*insert_, {entry.key, entry.lesson_id.value_or(""), entry.node_id, entry.kind,
                                           entry.lesson_title, entry.path, entry.title, entry.body},
                                2, 1, rowid));
    VL_RETURN_IF_ERROR(bind_run(*record_, {entry.key, entry_digest, entry.lesson_id.value_or("")}, 1, 4, rowid));
    VL_RETURN_IF_ERROR(generation_->reset());
    VL_RETURN_IF_ERROR(generation_->run());
    VL_RETURN_IF_ERROR(bind_run(*last_patch_, {patch_digest}));
    VL_RETURN_IF_ERROR(tx.commit());
    return milliseconds(Clock::now() - start);
  }

 private:
  explicit Limit(archive::Connection db) : db_(std::move(db)) {}

  // Texts bound from `first` on, and the rowid at `rowid_index` when given (reset clears bindings).
  static Status bind_run(archive::Statement& stmt, std::initializer_list<std::string_view> values, int first = 1,
                         int rowid_index = 0, std::int64_t rowid = 0) {
    VL_RETURN_IF_ERROR(stmt.reset());
    int index = first;
    for (std::string_view value : values) VL_RETURN_IF_ERROR(stmt.bind(index++, value));
    if (rowid_index > 0) VL_RETURN_IF_ERROR(stmt.bind(rowid_index, rowid));
    return stmt.run();
  }

  Status prepare(const Edit& edit) {
    id_ = edit.lesson.at("id").get<std::string>();
    block_id_ = edit.lesson.at("blocks").at(edit.block).at("id").get<std::string>();
    {
      VL_ASSIGN_OR_RETURN(archive::Statement read,
                          archive::Statement::prepare(db_, "SELECT payload FROM lesson_documents WHERE id=?1"));
      VL_RETURN_IF_ERROR(read.bind(1, id_));
      VL_ASSIGN_OR_RETURN(const bool row, read.step());
      if (!row) return Error::message("documento della lezione assente");
      VL_ASSIGN_OR_RETURN(stored_, parse_json(read.column_text(0)));
    }
    for (auto [table, rows] : {std::pair{"blocks", &blocks_}, std::pair{"bubbles", &bubbles_}}) {
      VL_ASSIGN_OR_RETURN(archive::Statement read,
                          archive::Statement::prepare(db_, std::string("SELECT id,payload FROM ") + table +
                                                               " WHERE lesson_id=?1 ORDER BY id"));
      VL_RETURN_IF_ERROR(read.bind(1, id_));
      for (;;) {
        VL_ASSIGN_OR_RETURN(const bool row, read.step());
        if (!row) break;
        rows->emplace_back(read.column_text(0), read.column_text(1));
      }
    }
    {
      VL_ASSIGN_OR_RETURN(archive::Statement read,
                          archive::Statement::prepare(db_, "SELECT s.key,s.lesson_id,s.node_id,s.kind,s.lesson_title,"
                                                           "s.path,s.title,s.body FROM search_checks h JOIN "
                                                           "search_index s ON s.rowid=h.fts_rowid WHERE h.key=?1"));
      VL_RETURN_IF_ERROR(read.bind(1, "text:" + block_id_));
      VL_ASSIGN_OR_RETURN(const bool row, read.step());
      if (!row) return Error::message("voce di ricerca del blocco assente");
      entry_ = search::Entry{read.column_text(0), read.column_text(1), read.column_text(2), read.column_text(3),
                             read.column_text(4), read.column_text(5), read.column_text(6), read.column_text(7)};
    }
    auto prepare = [this](std::optional<archive::Statement>& into, std::string_view sql) -> Status {
      VL_ASSIGN_OR_RETURN(archive::Statement prepared, archive::Statement::prepare(db_, sql));
      into.emplace(std::move(prepared));
      return {};
    };
    VL_RETURN_IF_ERROR(prepare(document_, "INSERT INTO lesson_documents(id,payload,digest) VALUES(?1,?2,?3) ON "
                                          "CONFLICT(id) DO UPDATE SET payload=excluded.payload,digest=excluded.digest "
                                          "WHERE digest!=excluded.digest"));
    VL_RETURN_IF_ERROR(prepare(block_, "UPDATE blocks SET payload=?2 WHERE id=?1 AND payload!=?2"));
    VL_RETURN_IF_ERROR(prepare(bubble_, "UPDATE bubbles SET payload=?2 WHERE id=?1 AND payload!=?2"));
    VL_RETURN_IF_ERROR(prepare(rowid_of_, "SELECT fts_rowid FROM search_checks WHERE key=?1"));
    VL_RETURN_IF_ERROR(prepare(drop_, "DELETE FROM search_index WHERE rowid=?1"));
    VL_RETURN_IF_ERROR(prepare(next_rowid_, "SELECT coalesce(max(fts_rowid),0)+1 FROM search_checks"));
    VL_RETURN_IF_ERROR(prepare(insert_, "INSERT INTO search_index(rowid,key,lesson_id,node_id,kind,lesson_title,path,"
                                        "title,body) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)"));
    VL_RETURN_IF_ERROR(prepare(record_, "INSERT INTO search_checks(key,digest,lesson_id,kind,fts_rowid) "
                                        "VALUES(?1,?2,?3,'text',?4) ON CONFLICT(key) DO UPDATE SET "
                                        "digest=excluded.digest,fts_rowid=excluded.fts_rowid"));
    VL_RETURN_IF_ERROR(prepare(generation_, "UPDATE archive_meta SET generation=generation+1"));
    VL_RETURN_IF_ERROR(prepare(last_patch_, "INSERT INTO incremental_runtime(key,value) VALUES('last_patch',?1) ON "
                                            "CONFLICT(key) DO UPDATE SET value=excluded.value"));
    return {};
  }

  archive::Connection db_;
  std::string id_;
  std::string block_id_;
  Json stored_;
  std::vector<std::pair<std::string, std::string>> blocks_;
  std::vector<std::pair<std::string, std::string>> bubbles_;
  search::Entry entry_;
  std::optional<archive::Statement> document_, block_, bubble_, rowid_of_, drop_, next_rowid_, insert_, record_,
      generation_, last_patch_;
};

// --- Queries ---------------------------------------------------------------------------------------

// `terms` prefixes of words of one block of a random lesson: every query finds at least that block.
std::string random_query(const Notebook& notebook, std::mt19937_64& random, std::size_t terms) {
  for (;;) {
    const Json& lesson = notebook.lessons[random() % notebook.lessons.size()];
    const Json& blocks = lesson.at("blocks");
    const std::vector<std::string> words = incremental::tokens(block_text(blocks[random() % blocks.size()]));
    std::vector<std::string> long_words;
    for (const std::string& word : words) {
      if (word.size() >= 5) long_words.push_back(word);
    }
    if (long_words.size() < terms) continue;
    std::shuffle(long_words.begin(), long_words.end(), random);
    std::string query;
    for (std::size_t t = 0; t < terms; ++t) {
      if (!query.empty()) query += ' ';
      query += long_words[t].substr(0, 3 + random() % 3);
    }
    return query;
  }
}

// --- One size, one mode ----------------------------------------------------------------------------

struct Context {
  const Options& options;
  const Shape& shape;
  const Notebook& notebook;
  Table& table;
};

Result<archive::SharedPassword> password_for(bool encrypted) {
  if (!encrypted) return archive::SharedPassword();
  return archive::Password::make(kPassword);
}

Status measure(Context& context, const std::string& path, bool encrypted, const std::string& work_dir) {
  const std::string mode = encrypted ? "encrypted" : "plain";
  const std::string& size = context.shape.name;
  const Notebook& notebook = context.notebook;
  const int runs = context.options.runs;
  const double cap = context.options.max_seconds;
  std::mt19937_64 random(context.options.seed ^ (encrypted ? 0x9e3779b97f4a7c15ULL : 0));
  VL_ASSIGN_OR_RETURN(const archive::SharedPassword password, password_for(encrypted));
  auto add = [&](const std::string& operation, std::vector<double> samples) {
    context.table.add(Row{size, mode, operation, std::move(samples)});
  };
  auto stage = [&](const std::string& what) { say("  " + size + " " + mode + ": " + what); };

  // Opening as a session does: the archive object's open, then the lazy workspace.
  stage("open + session_load");
  {
    std::vector<double> samples;
    for (Budget budget(runs, cap); budget.more(); budget.count()) {
      const auto start = Clock::now();
      VL_ASSIGN_OR_RETURN(backend::OpenArchive opened, backend::OpenArchive::open(path, password));
      VL_ASSIGN_OR_RETURN(const incremental::SessionLoad loaded, opened.session_load());
      samples.push_back(milliseconds(Clock::now() - start));
      if (loaded.workspace.empty()) return Error::message("spazio di lavoro vuoto");
    }
    add("open + session_load", std::move(samples));
  }
  // The limit of opening: one connection to the file with its key (the key derivation, when
  // encrypted) and a first read.
  {
    std::vector<double> samples;
    for (Budget budget(runs, cap); budget.more(); budget.count()) {
      const auto start = Clock::now();
      VL_ASSIGN_OR_RETURN(const archive::Connection db, archive::connect_key(path, true, password.get()));
      samples.push_back(milliseconds(Clock::now() - start));
    }
    add("limit: key derivation (connect)", std::move(samples));
  }

  // The edited lesson and its copy for the limit.
  Edit edit;
  {
    const std::size_t index = 1 + random() % (notebook.lessons.size() - 1);
    edit.lesson = notebook.lessons[index];
    const std::size_t blocks = edit.lesson.at("blocks").size();
    edit.block = random() % blocks;
    Json* text = first_text(edit.lesson["blocks"][edit.block]["content"]);
    if (text == nullptr) return Error::message("blocco senza testo");
    edit.original = text->get<std::string>();
  }
  const std::string limit_path = work_dir + "/limit-" + mode + ".velmoranotes";
  {
    std::error_code error;
    fs::remove(limit_path, error);
    fs::copy_file(path, limit_path, error);
    if (error) return Error::io(error.value(), "copia per il limite: " + error.message());
  }
  VL_ASSIGN_OR_RETURN(std::unique_ptr<Limit> limit, Limit::open(limit_path, password.get(), edit));
  // The price of wiping the cipher's memory, which every keyed connection keeps on: the same bare
  // transaction on a second copy whose connection turns it off.
  const std::string unwiped_path = work_dir + "/limit-unwiped-" + mode + ".velmoranotes";
  std::unique_ptr<Limit> unwiped;
  if (encrypted) {
    std::error_code error;
    fs::remove(unwiped_path, error);
    fs::copy_file(path, unwiped_path, error);
    if (error) return Error::io(error.value(), "copia per il limite: " + error.message());
    VL_ASSIGN_OR_RETURN(unwiped, Limit::open(unwiped_path, password.get(), edit));
    VL_RETURN_IF_ERROR(unwiped->exec("PRAGMA cipher_memory_security=OFF"));
  }

  {
    VL_ASSIGN_OR_RETURN(std::unique_ptr<Session> session, Session::open(path, password));
    auto& state = session->state();
    const incremental::ArchiveHooks plain_hooks = session->hooks(nullptr);

    stage("session_load, load_lesson, search");
    {
      std::vector<double> samples;
      for (Budget budget(runs, cap); budget.more(); budget.count()) {
        const auto start = Clock::now();
        VL_ASSIGN_OR_RETURN(const incremental::SessionLoad loaded, incremental::session_load(session->db(), state));
        samples.push_back(milliseconds(Clock::now() - start));
        (void)loaded;
      }
      add("session_load (archive open)", std::move(samples));
    }
    {
      std::vector<double> samples;
      for (Budget budget(runs, cap); budget.more(); budget.count()) {
        const Json& lesson = notebook.lessons[random() % notebook.lessons.size()];
        const std::string id = lesson.at("id").get<std::string>();
        const auto start = Clock::now();
        VL_ASSIGN_OR_RETURN(const Json loaded, incremental::load_lesson(session->db(), state, plain_hooks, id,
                                                                        state.session, state.revision));
        samples.push_back(milliseconds(Clock::now() - start));
        if (loaded.at("id") != id) return Error::message("lezione caricata diversa");
      }
      add("load_lesson (random lesson)", std::move(samples));
    }
    std::string hits_note;
    for (std::size_t terms = 1; terms <= 3; ++terms) {
      std::vector<double> samples;
      std::int64_t hits = 0;
      std::int64_t answered = 0;
      for (Budget budget(runs, cap); budget.more(); budget.count()) {
        const std::string query = random_query(notebook, random, terms);
        const auto start = Clock::now();
        auto page = incremental::search(session->db(), state, plain_hooks, state.session, state.revision, query, 0, 20);
        samples.push_back(milliseconds(Clock::now() - start));
        // A query that outruns its time budget is interrupted: the user sees an error, the table
        // counts it.
        if (!page.ok() && page.error().is_sqlite() && (page.error().code() & 0xff) == SQLITE_INTERRUPT) {
          context.table.note(size + " " + mode + ": search \"" + query + "\" stopped by its time budget after " +
                             std::to_string(static_cast<int>(samples.back())) + " ms");
          continue;
        }
        if (!page.ok()) return std::move(page).error();
        if (page->total == 0) return Error::message("nessun risultato per \"" + query + "\"");
        hits += page->total;
        ++answered;
      }
      hits_note += (terms > 1 ? ", " : "") + std::to_string(terms) + (terms == 1 ? " term " : " terms ") +
                   (answered > 0 ? std::to_string(hits / answered) : std::string("none answered"));
      add("search, " + std::to_string(terms) + (terms == 1 ? " prefix term" : " prefix terms"), std::move(samples));
    }
    context.table.note(size + " " + mode + ": search hits per query (mean total): " + hits_note);

    // The first patch of a session waits for the session's full verification, which started at
    // open, and copies the archive whole; the next ones are keystrokes, each of which first
    // replays the previous patch on the ".bak".
    stage("save_patch and the limit");
    std::vector<double> until_verified, first_total, first_wait, first_checkpoint, keystroke, checkpoint, write, bare,
        bare_unwiped;
    std::vector<double> keystroke_bytes, bare_bytes;
    auto timed_patch = [&](Session& on, std::vector<double>* total, std::vector<double>* verify_phase,
                           std::vector<double>* checkpoint_phase, std::vector<double>* write_phase) -> Status {
      PhaseClock clock;
      const incremental::ArchiveHooks hooks = on.hooks(&clock);
      const std::string text = edit.patch();
      auto& s = on.state();
      const auto start = Clock::now();
      VL_RETURN_IF_ERROR(incremental::save_patch(on.db(), s, hooks, text, s.session, s.revision + 1));
      const auto end = Clock::now();
      if (clock.identity_checks != 2 || !clock.checkpoint_start || !clock.checkpoint_end) {
        return Error::message("fasi del salvataggio non osservate");
      }
      total->push_back(milliseconds(end - start));
      if (verify_phase) verify_phase->push_back(milliseconds(*clock.checkpoint_start - clock.identity[0]));
      if (checkpoint_phase) checkpoint_phase->push_back(milliseconds(*clock.checkpoint_end - *clock.checkpoint_start));
      if (write_phase) write_phase->push_back(milliseconds(end - clock.identity[1]));
      return {};
    };
    // A fresh session: from the call that opens it to the end of its full verification, then its
    // first patch.
    auto first_of_session = [&]() -> Result<std::unique_ptr<Session>> {
      const auto start = Clock::now();
      VL_ASSIGN_OR_RETURN(std::unique_ptr<Session> fresh, Session::open(path, password));
      VL_RETURN_IF_ERROR(fresh->verified());
      until_verified.push_back(milliseconds(Clock::now() - start));
      VL_RETURN_IF_ERROR(timed_patch(*fresh, &first_total, &first_wait, &first_checkpoint, nullptr));
      return fresh;
    };
    session.reset();
    VL_ASSIGN_OR_RETURN(session, first_of_session());
    if (!session->checkpoint().settle()) return Error::message("il checkpoint non segue le patch");
    for (Budget budget(runs, cap); budget.more(); budget.count()) {
      const auto io_before = bytes_written();
      VL_RETURN_IF_ERROR(timed_patch(*session, &keystroke, nullptr, &checkpoint, &write));
      const auto io_between = bytes_written();
      VL_ASSIGN_OR_RETURN(const double limit_ms, limit->run(edit.lesson, edit.block));
      const auto io_after = bytes_written();
      bare.push_back(limit_ms);
      if (unwiped) {
        VL_ASSIGN_OR_RETURN(const double unwiped_ms, unwiped->run(edit.lesson, edit.block));
        bare_unwiped.push_back(unwiped_ms);
      }
      if (io_before && io_between && io_after) {
        keystroke_bytes.push_back(static_cast<double>(*io_between - *io_before));
        bare_bytes.push_back(static_cast<double>(*io_after - *io_between));
      }
    }
    const std::uint64_t copies = session->checkpoint().copies();
    session.reset();
    if (copies != 1) return Error::message("copie intere del checkpoint: " + std::to_string(copies));

    // Further sessions, each with its own verification and first patch.
    for (Budget budget(runs - 1, cap); budget.more(); budget.count()) {
      VL_ASSIGN_OR_RETURN(std::unique_ptr<Session> again, first_of_session());
    }
    add("open to end of full verification", std::move(until_verified));
    add("save_patch, first after it", std::move(first_total));
    add("  waiting for verification", std::move(first_wait));
    // A session's first checkpoint finds a ".bak" it did not write and proves it before replacing it.
    add("  checkpoint copy (first)", std::move(first_checkpoint));
    add("save_patch, keystroke", std::move(keystroke));
    add("  checkpoint replay", std::move(checkpoint));
    add("  write transaction", std::move(write));
    add("limit: bare transaction", std::move(bare));
    if (!bare_unwiped.empty()) add("  same, memory wiping off", std::move(bare_unwiped));
    if (!keystroke_bytes.empty()) {
      const Summary saved = summarize(keystroke_bytes);
      const Summary limit_bytes = summarize(bare_bytes);
      char line[256];
      std::snprintf(line, sizeof line,
                    "%s %s: bytes written per keystroke save (archive + .bak) %.0f KB median, %.0f KB p95; per bare "
                    "transaction %.0f KB median; ratio %.1fx",
                    size.c_str(), mode.c_str(), saved.median / 1024, saved.p95 / 1024, limit_bytes.median / 1024,
                    limit_bytes.median > 0 ? saved.median / limit_bytes.median : 0.0);
      context.table.note(line);
    } else {
      context.table.note(size + " " + mode + ": bytes written not accounted by this kernel (/proc/self/io)");
    }
  }
  context.table.ratio(size, mode, "save_patch, keystroke", "limit: bare transaction");
  context.table.ratio(size, mode, "  write transaction", "limit: bare transaction");
  context.table.ratio(size, mode, "open + session_load", "limit: key derivation (connect)");
  if (encrypted) context.table.ratio(size, mode, "limit: bare transaction", "  same, memory wiping off");
  limit.reset();
  unwiped.reset();
  std::error_code ignored;
  fs::remove(limit_path, ignored);
  fs::remove(unwiped_path, ignored);

  // A backup run of the archive as it now stands (closed, as the schedule finds it between
  // sessions or behind the open session's saves), against its limit: a plain copy of the file
  // with a flush.
  stage("backup run");
  {
    const std::string data_dir = work_dir + "/backup-data-" + mode;
    fs::remove_all(data_dir, ignored);
    backups::Service service(data_dir);
    const backups::Source source{path, notebook.archive_id, password, std::nullopt};
    VL_ASSIGN_OR_RETURN(const backups::Origin origin, service.origin(source));
    std::vector<double> run_samples, copy_samples;
    std::int64_t started = 1;
    const std::string copy_path = work_dir + "/plain-copy-" + mode + ".velmoranotes";
    for (Budget budget(std::min(runs, 5), cap); budget.more(); budget.count()) {
      const auto start = Clock::now();
      VL_RETURN_IF_ERROR(service.run(source, origin.id, started++));
      run_samples.push_back(milliseconds(Clock::now() - start));
      // The copies of this run go; the catalog stays, as it would between scheduled runs.
      fs::remove_all(data_dir + "/backups", ignored);

      fs::remove(copy_path, ignored);
      const auto copy_start = Clock::now();
      std::error_code error;
      fs::copy_file(path, copy_path, error);
      if (error) return Error::io(error.value(), "copia semplice: " + error.message());
      VL_RETURN_IF_ERROR(archive::sync_file(copy_path));
      copy_samples.push_back(milliseconds(Clock::now() - copy_start));
      fs::remove(copy_path, ignored);
    }
    add("backup run", std::move(run_samples));
    add("limit: plain copy with flush", std::move(copy_samples));
    fs::remove_all(data_dir, ignored);
  }
  context.table.ratio(size, mode, "backup run", "limit: plain copy with flush");
  return {};
}

// --- Generation -------------------------------------------------------------------------------

// A kept archive is reused when its marker names the notebook the seed gives now.
bool marked(const std::string& marker, const std::string& archive_id) {
  std::ifstream in(marker);
  std::string id;
  std::getline(in, id);
  return in.good() && id == archive_id;
}

void mark(const std::string& marker, const std::string& archive_id) { std::ofstream(marker) << archive_id << "\n"; }

Status prepare_plain(Context& context, const std::string& dir, bool reuse) {
  const std::string marker = dir + "/" + kPlainMarker;
  if (reuse && marked(marker, context.notebook.archive_id)) {
    say(context.shape.name + ": reusing the plain archive in " + dir);
    return {};
  }
  std::error_code error;
  fs::remove_all(dir, error);
  fs::create_directories(dir, error);
  if (error) return Error::io(error.value(), "directory " + dir + ": " + error.message());
  const auto start = Clock::now();
  auto progress = [&](const std::string& line) { say("  " + context.shape.name + ": " + line); };
  VL_RETURN_IF_ERROR(write_archive(context.notebook, dir + "/" + kPlainName, progress));
  // The safety copy of the upgrade is the archive's own business; here it only takes room.
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().find(".migration-v4.") != std::string::npos) fs::remove(entry.path(), error);
  }
  const std::uintmax_t bytes = fs::file_size(dir + "/" + kPlainName, error);
  char line[256];
  std::snprintf(line, sizeof line, "%s: plain archive of %.1f MB generated in %.0f s", context.shape.name.c_str(),
                static_cast<double>(bytes) / 1e6, milliseconds(Clock::now() - start) / 1000);
  say(line);
  context.table.note(line);
  mark(marker, context.notebook.archive_id);
  return {};
}

Status prepare_encrypted(Context& context, const std::string& dir, bool reuse) {
  const std::string marker = dir + "/" + kEncryptedMarker;
  if (reuse && marked(marker, context.notebook.archive_id)) {
    say(context.shape.name + ": reusing the encrypted archive in " + dir);
    return {};
  }
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(kEncryptedName, 0) == 0) fs::remove(entry.path(), error);
  }
  const auto start = Clock::now();
  say("  " + context.shape.name + ": converting to an encrypted copy");
  VL_ASSIGN_OR_RETURN(const archive::SharedPassword password, password_for(true));
  VL_RETURN_IF_ERROR(write_encrypted_copy(dir + "/" + kPlainName, dir + "/" + kEncryptedName, password));
  const std::uintmax_t bytes = fs::file_size(dir + "/" + kEncryptedName, error);
  char line[256];
  std::snprintf(line, sizeof line, "%s: encrypted copy of %.1f MB converted in %.0f s", context.shape.name.c_str(),
                static_cast<double>(bytes) / 1e6, milliseconds(Clock::now() - start) / 1000);
  say(line);
  context.table.note(line);
  mark(marker, context.notebook.archive_id);
  return {};
}

// --- Command line ----------------------------------------------------------------------------------

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  std::string sizes = "small,medium,large";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (arg == "--sizes" && (v = value())) {
      sizes = *v;
    } else if (arg == "--runs" && (v = value())) {
      options.runs = std::atoi(v->c_str());
      if (options.runs < 1) return std::nullopt;
    } else if (arg == "--max-seconds" && (v = value())) {
      options.max_seconds = std::atof(v->c_str());
      if (options.max_seconds <= 0) return std::nullopt;
    } else if (arg == "--keep" && (v = value())) {
      options.keep = *v;
    } else if (arg == "--modes" && (v = value())) {
      options.plain = *v == "plain" || *v == "plain,encrypted" || *v == "encrypted,plain";
      options.encrypted = *v == "encrypted" || *v == "plain,encrypted" || *v == "encrypted,plain";
      if (!options.plain && !options.encrypted) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  std::stringstream names(sizes);
  std::string name;
  while (std::getline(names, name, ',')) {
    bool found = false;
    for (const Shape& shape : shapes()) {
      if (shape.name == name) {
        options.shapes.push_back(shape);
        found = true;
      }
    }
    if (!found) return std::nullopt;
  }
  if (options.shapes.empty()) return std::nullopt;
  return options;
}

// The first figure of /proc/loadavg: the machine may be shared, and the table should say so.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string first;
  in >> first;
  return first.empty() ? "unknown" : first;
}

int run(const Options& options) {
  std::optional<std::string> temporary;
  std::string root;
  if (options.keep) {
    root = *options.keep;
  } else {
    temporary = (fs::temp_directory_path() / ("velmora-bench-" + unique())).string();
    root = *temporary;
  }
  Table table;
  const std::string load_before = load_average();
  std::vector<Notebook> notebooks;
  for (const Shape& shape : options.shapes) {
    say(shape.name + ": generating " + std::to_string(shape.lessons) + " lessons, " + std::to_string(shape.blocks) +
        " blocks, " + std::to_string(shape.images) + " images");
    auto generated = generate(shape, options.seed);
    if (!generated.ok()) {
      say("generation failed: " + generated.error().text());
      return 1;
    }
    notebooks.push_back(std::move(generated).value());
  }
  // Every plain measurement comes before the first encrypted connection: the cipher's memory
  // security, once on, locks and wipes every database allocation for the rest of the process, as
  // it does in a session that has opened an encrypted archive.
  int status = 0;
  for (const bool encrypted : {false, true}) {
    if (!(encrypted ? options.encrypted : options.plain)) continue;
    for (std::size_t i = 0; i < options.shapes.size() && status == 0; ++i) {
      const Shape& shape = options.shapes[i];
      Context context{options, shape, notebooks[i], table};
      const std::string dir = root + "/" + shape.name;
      const bool reuse = options.keep.has_value();
      Status done = encrypted ? prepare_encrypted(context, dir, reuse) : prepare_plain(context, dir, reuse);
      if (done.ok()) done = measure(context, dir + "/" + (encrypted ? kEncryptedName : kPlainName), encrypted, dir);
      if (!done.ok()) {
        say(shape.name + (encrypted ? " encrypted" : " plain") + " failed: " + done.error().text());
        status = 1;
      }
    }
  }
  if (temporary) {
    std::error_code ignored;
    fs::remove_all(*temporary, ignored);
  }
  table.note("machine: " + std::to_string(std::thread::hardware_concurrency()) + " cores, load average " +
             load_before + " at start, " + load_average() + " at end");
  std::fputs(table.render().c_str(), stdout);
  return status;
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  const auto options = velmora::bench::parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s [--sizes small,medium,large] [--modes plain,encrypted] [--runs N] [--keep DIR]\n"
                 "          [--max-seconds S]\n"
                 "  --sizes        which notebooks to generate and measure (default: all three)\n"
                 "  --modes        plain archives, encrypted ones, or both (default)\n"
                 "  --runs         repetitions of every operation (default 20)\n"
                 "  --keep         generate into DIR/<size> and keep the archives; a later run reuses them\n"
                 "  --max-seconds  after three runs, stop repeating an operation once this much time passed "
                 "(default 60)\n",
                 argv[0]);
    return 2;
  }
  try {
    return velmora::bench::run(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
}
