#include "incremental/checkpoint.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "archive/files.h"
#include "archive/schema.h"
#include "core/sha256.h"
#include "fs/env.h"
#include "incremental/json_util.h"
#include "incremental/metadata.h"

namespace velmora::incremental {
namespace {

constexpr int kPagesPerStep = 256;
constexpr auto kPause = std::chrono::milliseconds(1);

using Rows = std::vector<std::pair<std::string, std::string>>;

Result<Rows> pairs(const archive::Connection& db, std::string_view sql) {
  VL_ASSIGN_OR_RETURN(archive::Statement stmt, archive::Statement::prepare(db, sql));
  Rows rows;
  for (;;) {
    VL_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) return rows;
    rows.emplace_back(stmt.column_text(0), stmt.column_text(1));
  }
}

// The database's online copy of the whole main database, a few pages at a time so that the
// source's other users are not held up for the length of the copy.
Status online_copy(const archive::Connection& source, const archive::Connection& destination) {
  struct Finish {
    void operator()(sqlite3_backup* backup) const { sqlite3_backup_finish(backup); }
  };
  std::unique_ptr<sqlite3_backup, Finish> backup(sqlite3_backup_init(destination.get(), "main", source.get(), "main"));
  if (!backup) return archive::sqlite_error(destination.get(), sqlite3_errcode(destination.get()));
  for (;;) {
    const int rc = sqlite3_backup_step(backup.get(), kPagesPerStep);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
      backup.reset();
      return archive::sqlite_error(destination.get(), rc);
    }
    std::this_thread::sleep_for(kPause);
  }
  const int rc = sqlite3_backup_finish(backup.release());
  if (rc != SQLITE_OK) return archive::sqlite_error(destination.get(), rc);
  return {};
}

std::string parent_dir(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

bool exists(const std::string& path) { return fs::env().lstat(path).ok(); }

// "<seconds>:<nanoseconds>" of a time in nanoseconds since the epoch.
std::string seconds_and_nanos(std::int64_t ns) {
  std::int64_t seconds = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return std::to_string(seconds) + ":" + std::to_string(rest);
}

}  // namespace

Result<Verification> checkpoint_snapshot(const archive::Connection& source, const std::string& destination,
                                         const archive::Password* password) {
  // 1. A new file, never an existing one.
  {
    VL_ASSIGN_OR_RETURN(archive::UniqueFd fd, archive::exclusive_file(destination));
    VL_RETURN_IF_ERROR(fd.close());
  }
  archive::StagedFile partial(destination);
  Verification first;
  {
    VL_ASSIGN_OR_RETURN(archive::Connection copy, archive::connect_key(destination, false, password));
    VL_RETURN_IF_ERROR(archive::writable(copy));
    // 2, 3. Copy, then check the copy on its own. The page-level pass and the foreign-key scan
    // read the whole file: they run once, on the reopened copy below, where they also see what
    // reached the disk.
    VL_RETURN_IF_ERROR(online_copy(source, copy));
    VL_ASSIGN_OR_RETURN(first, verify(copy, VerifyOptions{.integrity = false, .foreign_keys = false}));
    // 4. Every image's bytes.
    {
      VL_ASSIGN_OR_RETURN(archive::Statement hashes, archive::Statement::prepare(copy, "SELECT hash FROM assets"));
      for (;;) {
        VL_ASSIGN_OR_RETURN(const bool row, hashes.step());
        if (!row) break;
        VL_RETURN_IF_ERROR(check_image_bytes(copy, hashes.column_text(0)));
      }
    }
    // 5. The same lessons and search entries as the source.
    for (const std::string_view sql : {std::string_view("SELECT id,digest FROM lesson_documents ORDER BY id"),
                                       std::string_view("SELECT key,digest FROM search_checks ORDER BY key")}) {
      VL_ASSIGN_OR_RETURN(const Rows theirs, pairs(copy, sql));
      VL_ASSIGN_OR_RETURN(const Rows ours, pairs(source, sql));
      if (theirs != ours) return Error::message("Manifest backup incrementale non coerente");
    }
    // 6. The same metadata.
    VL_ASSIGN_OR_RETURN(const Json copied, read_metadata(copy));
    VL_ASSIGN_OR_RETURN(const Json original, read_metadata(source));
    if (!json_equal(copied, original)) return Error::message("Metadati backup non coerenti");
    // 7. Closed, flushed, reopened read-only: the same verification.
    VL_RETURN_IF_ERROR(copy.close());
  }
  VL_RETURN_IF_ERROR(archive::sync_file(destination));
  VL_ASSIGN_OR_RETURN(archive::Connection reopened, archive::connect_key(destination, true, password));
  VL_ASSIGN_OR_RETURN(const Verification second, verify(reopened, VerifyOptions{}));
  if (second != first) return Error::message("Riapertura backup incrementale non coerente");
  partial.keep();
  return first;
}

Result<std::string> backup_stamp(const std::string& path) {
  VL_ASSIGN_OR_RETURN(const fs::FileStat st, fs::env().stat(path));
  return std::to_string(static_cast<std::int64_t>(st.device)) + ":" + std::to_string(st.inode) + ":" +
         std::to_string(st.size) + ":" + seconds_and_nanos(st.modified_ns) + ":" + seconds_and_nanos(st.changed_ns);
}

Status write_checkpoint(const archive::Connection& source, const std::string& archive_path,
                        const archive::Password* password, const std::string& archive_id,
                        std::optional<std::string>* stamp) {
  const std::string bak = archive::sibling(archive_path, ".bak");
  const std::string staging = archive::stage_path(bak);
  {
    auto copied = checkpoint_snapshot(source, staging, password);
    if (!copied.ok()) return std::move(copied).error();
  }
  archive::StagedFile staged(staging);
  if (exists(bak)) {
    // A replay cut short leaves its journal beside the ".bak": rolled back by a writable
    // connection, the ".bak" is the complete state before that replay. A journal that cannot be
    // rolled back goes aside with the file, so that it never meets the new ".bak".
    const std::string journal = bak + "-journal";
    if (exists(journal)) {
      bool rolled_back = false;
      if (auto writable = archive::connect_key(bak, false, password); writable.ok()) {
        rolled_back = archive::query_int(*writable, "SELECT count(*) FROM sqlite_schema").ok() && writable->close().ok();
      }
      if (!rolled_back || exists(journal)) {
        VL_RETURN_IF_ERROR(archive::preserve(journal));
        if (auto removed = fs::env().unlink(journal); !removed.ok() && removed.error().code() != ENOENT) {
          const int code = removed.error().code();
          return Error::io(code, "remove " + journal + ": " + std::generic_category().message(code));
        }
      }
    }
    // Our own last checkpoint is recognised by its stamp; anything else is replaced only when it
    // proves to be a checkpoint of this archive, and kept otherwise.
    bool own = false;
    if (stamp != nullptr && stamp->has_value()) {
      const auto current = backup_stamp(bak);
      own = current.ok() && *current == **stamp;
    }
    if (!own) {
      // The archive's own verification (its page-level pass included) decides whether the file
      // is a checkpoint of this archive; re-deriving every lesson of it would cost the first
      // save of every session a pass over the whole notebook and decide nothing more.
      bool belongs = false;
      if (auto copy = archive::connect_key(bak, true, password); copy.ok()) {
        if (verify(*copy, VerifyOptions{}).ok()) {
          const auto id = archive::query_text(*copy, "SELECT archive_id FROM archive_meta WHERE id=1");
          belongs = id.ok() && id->has_value() && **id == archive_id;
        }
      }
      if (!belongs) VL_RETURN_IF_ERROR(archive::preserve(bak));
    }
  }
  VL_RETURN_IF_ERROR(fs::env().rename(staging, bak));
  staged.keep();
  VL_RETURN_IF_ERROR(archive::sync_file(bak));
  VL_RETURN_IF_ERROR(archive::sync_dir(parent_dir(archive_path)));
  if (stamp != nullptr) {
    VL_ASSIGN_OR_RETURN(std::string fresh, backup_stamp(bak));
    *stamp = std::move(fresh);
  }
  return {};
}

}  // namespace velmora::incremental

namespace velmora::incremental {
namespace {

std::int64_t total_changes(const archive::Connection& db) { return sqlite3_total_changes64(db.get()); }

// Rows of one query as text, a column at a time ("\x1f" between columns): enough to compare the
// same query on two files.
Status append_rows(archive::Statement& stmt, std::vector<std::string>& out) {
  for (;;) {
    VL_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) return stmt.reset();
    std::string line;
    for (int column = 0; column < sqlite3_column_count(stmt.get()); ++column) {
      line += stmt.column_is_null(column) ? std::string("\x1e") : stmt.column_text(column);
      line += '\x1f';
    }
    out.push_back(std::move(line));
  }
}

// What a patch rewrote, read the same way on the archive and on its ".bak": the generation and
// replay digest, the rewritten lessons' titles, document digests, search checks and row counts,
// and when the tree changed the folder entries, the tree counts and the metadata's digest. Its
// cost follows the patch, never the notebook.
Result<std::vector<std::string>> fingerprint(const archive::Connection& db, const std::set<std::string>& lessons,
                                             bool metadata_changed) {
  std::vector<std::string> out;
  auto all = [&](std::string_view sql) -> Status {
    VL_ASSIGN_OR_RETURN(archive::Statement stmt, archive::Statement::prepare(db, sql));
    return append_rows(stmt, out);
  };
  VL_RETURN_IF_ERROR(all("SELECT generation,(SELECT value FROM incremental_runtime WHERE key='last_patch'),(SELECT "
                         "max(fts_rowid) FROM search_checks) FROM archive_meta"));
  {
    VL_ASSIGN_OR_RETURN(archive::Statement lesson,
                        archive::Statement::prepare(db, "SELECT l.title,d.digest,(SELECT count(*) FROM blocks WHERE "
                                                        "lesson_id=?1),(SELECT count(*) FROM bubbles WHERE "
                                                        "lesson_id=?1),(SELECT count(*) FROM identities WHERE "
                                                        "lesson_id=?1) FROM lessons l LEFT JOIN lesson_documents d ON "
                                                        "d.id=l.id WHERE l.id=?1"));
    VL_ASSIGN_OR_RETURN(archive::Statement checks,
                        archive::Statement::prepare(db, "SELECT key,digest,kind,fts_rowid FROM search_checks WHERE "
                                                        "lesson_id=?1 ORDER BY key"));
    for (const std::string& id : lessons) {
      out.push_back(id);
      for (archive::Statement* stmt : {&lesson, &checks}) {
        VL_RETURN_IF_ERROR(stmt->bind(1, id));
        VL_RETURN_IF_ERROR(append_rows(*stmt, out));
      }
    }
  }
  if (metadata_changed) {
    VL_RETURN_IF_ERROR(all("SELECT key,digest,kind,fts_rowid FROM search_checks WHERE lesson_id IS NULL ORDER BY key"));
    VL_RETURN_IF_ERROR(all("SELECT (SELECT count(*) FROM tree_nodes),(SELECT count(*) FROM lessons),(SELECT count(*) "
                           "FROM lesson_documents),(SELECT count(*) FROM search_checks)"));
    VL_ASSIGN_OR_RETURN(const std::string raw, read_metadata_text(db));
    out.push_back(sha256_hex(raw));
  }
  return out;
}

constexpr const char* kNotFollowing = "Checkpoint non allineato all'archivio";

}  // namespace

// The ".bak" kept open for the session, and the state of the archive it mirrors.
struct Checkpoint::Follower {
  archive::Connection db;
  archive::FileIdentity identity;
  IncrementalState state;
  std::optional<std::string> stamp;  // set by a replay once it committed

  // Hooks for work on the ".bak" itself: it must still be the file this follower opened; there
  // is no checkpoint of a checkpoint.
  ArchiveHooks hooks(const std::string& bak) const {
    return ArchiveHooks{
        .check_identity = [this, bak]() -> Status {
          VL_ASSIGN_OR_RETURN(const archive::FileIdentity current, archive::identity(bak));
          if (!current.same_file(identity)) return Error::message(kNotFollowing);
          return {};
        },
        .checkpoint = nullptr,
        .sync_file = nullptr,
        .full_verification = nullptr,
        .before_commit = nullptr,
        .committed = nullptr,
    };
  }
};

Checkpoint::Checkpoint(std::string archive_path, const archive::Password* password)
    : path_(std::move(archive_path)), password_(password) {}

Checkpoint::~Checkpoint() { drop(); }

void Checkpoint::release(bool commit) {
  if (release_) {
    release_->set_value(commit);
    release_.reset();
  }
}

void Checkpoint::drop() {
  // A replay not committed yet rolls back: the ".bak" keeps the state before the last patch, and
  // the next session copies whole.
  release(false);
  if (replay_.valid()) {
    replay_.wait();
    try {
      (void)replay_.get();
    } catch (const std::exception&) {
    }
    // Whatever the replay wrote is ours: the stamp follows it, so the next whole copy replaces
    // the ".bak" directly.
    if (follower_ && follower_->stamp) stamp_ = follower_->stamp;
  }
  follower_.reset();
}

bool Checkpoint::settle() {
  release(true);
  if (replay_.valid()) {
    Status done = Error::message(kNotFollowing);
    try {
      done = replay_.get();
    } catch (const std::exception& e) {
      done = Error::message(e.what());
    }
    if (follower_ && follower_->stamp) stamp_ = follower_->stamp;
    if (done.ok()) {
      ++replays_;
    } else {
      follower_.reset();
    }
  }
  return follower_ != nullptr;
}

Status Checkpoint::open_follower(const archive::Connection& source, const IncrementalState& state) {
  const std::string bak = archive::sibling(path_, ".bak");
  auto follower = std::make_unique<Follower>();
  VL_ASSIGN_OR_RETURN(follower->db, archive::connect_key(bak, false, password_));
  VL_RETURN_IF_ERROR(archive::writable(follower->db));
  // A replay waits with its transaction open: its pages stay in memory until the commit, so the
  // file on disk keeps the state before the last patch and readers of it are never locked out.
  VL_RETURN_IF_ERROR(follower->db.exec("PRAGMA cache_spill=OFF"));
  VL_ASSIGN_OR_RETURN(follower->identity, archive::identity(bak));
  VL_ASSIGN_OR_RETURN(const auto generation, archive::query_int(follower->db, "SELECT generation FROM archive_meta"));
  VL_ASSIGN_OR_RETURN(const auto data_version, archive::query_int(follower->db, "PRAGMA data_version"));
  if (generation.value_or(-1) != state.generation) return Error::message(kNotFollowing);
  IncrementalState& mirror = follower->state;
  mirror.session = state.session;
  mirror.generation = *generation;
  mirror.data_version = data_version.value_or(0);
  mirror.document = state.document;
  mirror.metadata = state.metadata;
  mirror.incremental = true;
  mirror.search_available = true;  // the copy was just proven against the archive
  mirror.verified = true;
  follower_ = std::move(follower);
  source_changes_ = total_changes(source);
  return {};
}

// Image rows the archive stored outside patches since the ".bak" last followed it (imports, and
// damaged rows replaced and kept), copied over in one transaction. The copy must account for
// every change the archive's connection made since then; anything else is not an image import
// and the caller falls back to a whole copy.
Status Checkpoint::catch_up_images(const archive::Connection& source) {
  const archive::Connection& bak = follower_->db;
  auto keys = [](const archive::Connection& db, std::string_view sql) -> Result<std::set<std::string>> {
    VL_ASSIGN_OR_RETURN(archive::Statement stmt, archive::Statement::prepare(db, sql));
    std::set<std::string> out;
    for (;;) {
      VL_ASSIGN_OR_RETURN(const bool row, stmt.step());
      if (!row) return out;
      out.insert(stmt.column_text(0));
    }
  };
  VL_ASSIGN_OR_RETURN(const auto source_hashes, keys(source, "SELECT hash FROM assets"));
  VL_ASSIGN_OR_RETURN(const auto bak_hashes, keys(bak, "SELECT hash FROM assets"));
  VL_ASSIGN_OR_RETURN(const auto source_kept, keys(source, "SELECT id FROM preserved_assets"));
  VL_ASSIGN_OR_RETURN(const auto bak_kept, keys(bak, "SELECT id FROM preserved_assets"));
  std::set<std::string> rows;  // image rows to bring over: new ones and replaced ones
  std::vector<std::string> kept;
  for (const std::string& hash : source_hashes) {
    if (!bak_hashes.contains(hash)) rows.insert(hash);
  }
  VL_ASSIGN_OR_RETURN(archive::Statement kept_hash,
                      archive::Statement::prepare(source, "SELECT hash FROM preserved_assets WHERE id=?1"));
  for (const std::string& id : source_kept) {
    if (bak_kept.contains(id)) continue;
    kept.push_back(id);
    VL_RETURN_IF_ERROR(kept_hash.reset());
    VL_RETURN_IF_ERROR(kept_hash.bind(1, id));
    VL_ASSIGN_OR_RETURN(const bool found, kept_hash.step());
    if (found) rows.insert(kept_hash.column_text(0));
  }
  VL_ASSIGN_OR_RETURN(archive::Statement read_kept,
                      archive::Statement::prepare(source, "SELECT id,hash,meta_json,data FROM preserved_assets WHERE "
                                                          "id=?1"));
  VL_ASSIGN_OR_RETURN(archive::Statement read_row,
                      archive::Statement::prepare(source, "SELECT hash,mime,width,height,byte_length,data FROM assets "
                                                          "WHERE hash=?1"));
  VL_ASSIGN_OR_RETURN(archive::Transaction transaction, archive::Transaction::begin(bak, true));
  const std::int64_t before = total_changes(bak);
  VL_ASSIGN_OR_RETURN(archive::Statement write_kept,
                      archive::Statement::prepare(bak, "INSERT INTO preserved_assets(id,hash,meta_json,data) "
                                                       "VALUES(?1,?2,?3,?4)"));
  VL_ASSIGN_OR_RETURN(archive::Statement write_row,
                      archive::Statement::prepare(bak, "INSERT INTO assets VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(hash) "
                                                       "DO UPDATE SET mime=excluded.mime,width=excluded.width,height="
                                                       "excluded.height,byte_length=excluded.byte_length,data="
                                                       "excluded.data"));
  for (const std::string& id : kept) {
    VL_RETURN_IF_ERROR(read_kept.reset());
    VL_RETURN_IF_ERROR(read_kept.bind(1, id));
    VL_ASSIGN_OR_RETURN(const bool found, read_kept.step());
    if (!found) return no_row_error();
    VL_RETURN_IF_ERROR(write_kept.reset());
    for (int column = 0; column < 3; ++column) VL_RETURN_IF_ERROR(write_kept.bind(column + 1, read_kept.column_text(column)));
    VL_RETURN_IF_ERROR(write_kept.bind_blob(4, read_kept.column_blob(3)));
    VL_RETURN_IF_ERROR(write_kept.run());
  }
  for (const std::string& hash : rows) {
    VL_RETURN_IF_ERROR(read_row.reset());
    VL_RETURN_IF_ERROR(read_row.bind(1, hash));
    VL_ASSIGN_OR_RETURN(const bool found, read_row.step());
    if (!found) return no_row_error();
    VL_RETURN_IF_ERROR(write_row.reset());
    VL_RETURN_IF_ERROR(write_row.bind(1, read_row.column_text(0)));
    VL_RETURN_IF_ERROR(write_row.bind(2, read_row.column_text(1)));
    for (int column = 2; column < 5; ++column) VL_RETURN_IF_ERROR(write_row.bind(column + 1, read_row.column_int(column)));
    VL_RETURN_IF_ERROR(write_row.bind_blob(6, read_row.column_blob(5)));
    VL_RETURN_IF_ERROR(write_row.run());
  }
  if (total_changes(bak) - before != total_changes(source) - source_changes_) return Error::message(kNotFollowing);
  VL_RETURN_IF_ERROR(transaction.commit());
  VL_ASSIGN_OR_RETURN(stamp_, backup_stamp(archive::sibling(path_, ".bak")));
  source_changes_ = total_changes(source);
  return {};
}

Status Checkpoint::prepare(const archive::Connection& source, const IncrementalState& state,
                           const std::string& archive_id) {
  if (settle()) {
    // The ".bak" followed the last patch: it must still be the file this object wrote, untouched
    // by anyone else, at the archive's generation and metadata, holding the same images.
    auto confirmed = [&]() -> Status {
      const std::string bak = archive::sibling(path_, ".bak");
      VL_ASSIGN_OR_RETURN(const std::string now, backup_stamp(bak));
      if (!stamp_ || now != *stamp_) return Error::message(kNotFollowing);
      VL_RETURN_IF_ERROR(check_current(follower_->db, follower_->state, follower_->hooks(bak)));
      if (follower_->state.generation != state.generation || follower_->state.document != state.document) {
        return Error::message(kNotFollowing);
      }
      if (total_changes(source) != source_changes_) VL_RETURN_IF_ERROR(catch_up_images(source));
      return {};
    }();
    if (confirmed.ok()) return {};
  }
  drop();
  VL_RETURN_IF_ERROR(write_checkpoint(source, path_, password_, archive_id, &stamp_));
  ++copies_;
  // Following the next patches only saves work: a ".bak" that cannot be opened again now is
  // copied whole again next time.
  if (!open_follower(source, state).ok()) follower_.reset();
  return {};
}

void Checkpoint::follow(const archive::Connection& source, const IncrementalState& state,
                        const CommittedPatch& patch) {
  if (!follower_ || replay_.valid() || patch.lessons == nullptr) {
    drop();
    return;
  }
  source_changes_ = total_changes(source);
  auto ours = fingerprint(source, *patch.lessons, patch.metadata_changed);
  if (!ours.ok()) {
    drop();
    return;
  }
  Follower* follower = follower_.get();
  // The replay does its work now, while the user goes on typing, and waits before its commit for
  // the next patch: until then the ".bak" holds the state before the last patch, which is what a
  // restore must give. Only this thread touches the follower until settle() or drop() has waited
  // for it.
  release_.emplace();
  replay_ = std::async(std::launch::async, [follower, go = release_->get_future(), text = std::string(patch.text),
                                            lessons = *patch.lessons, metadata_changed = patch.metadata_changed,
                                            generation = patch.generation, document = state.document,
                                            expected = std::move(*ours),
                                            bak = archive::sibling(path_, ".bak")]() mutable -> Status {
    std::optional<std::set<std::string>> replayed;
    ArchiveHooks hooks = follower->hooks(bak);
    // Read through the open transaction: the rows the patch rewrote, as they will commit.
    hooks.before_commit = [&]() -> Status {
      VL_ASSIGN_OR_RETURN(const auto theirs, fingerprint(follower->db, lessons, metadata_changed));
      if (theirs != expected) return Error::message("Manifest backup incrementale non coerente");
      if (!go.get()) return Error::message(kNotFollowing);
      return {};
    };
    hooks.committed = [&](const CommittedPatch& done) {
      replayed = done.lessons != nullptr ? *done.lessons : std::set<std::string>{};
    };
    IncrementalState& mirror = follower->state;
    VL_RETURN_IF_ERROR(save_patch(follower->db, mirror, hooks, text, mirror.session, mirror.revision + 1));
    if (replayed) {
      VL_ASSIGN_OR_RETURN(std::string stamp, backup_stamp(bak));
      follower->stamp = std::move(stamp);
    }
    if (!replayed || *replayed != lessons || mirror.generation != generation || mirror.document != document) {
      return Error::message(kNotFollowing);
    }
    return {};
  });
}

}  // namespace velmora::incremental
