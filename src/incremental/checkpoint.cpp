#include "incremental/checkpoint.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "archive/files.h"
#include "archive/schema.h"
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
    // 2, 3. Copy, then check the copy on its own.
    VL_RETURN_IF_ERROR(online_copy(source, copy));
    VL_ASSIGN_OR_RETURN(first, verify(copy, VerifyOptions{}));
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
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int error = errno;
    return Error::io(error, "stat " + path + ": " + std::strerror(error));
  }
  return std::to_string(static_cast<std::int64_t>(st.st_dev)) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + ":" +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + ":" +
         std::to_string(st.st_ctim.tv_nsec);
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
  std::error_code error;
  const bool exists = std::filesystem::exists(std::filesystem::symlink_status(bak, error));
  if (exists) {
    // Our own last checkpoint is recognised by its stamp; anything else is replaced only when it
    // proves to be a checkpoint of this archive, and kept otherwise.
    bool own = false;
    if (stamp != nullptr && stamp->has_value()) {
      const auto current = backup_stamp(bak);
      own = current.ok() && *current == **stamp;
    }
    if (!own) {
      bool belongs = false;
      if (auto copy = archive::connect_key(bak, true, password); copy.ok()) {
        if (verify(*copy, VerifyOptions{.deep = true, .search = true}).ok()) {
          const auto id = archive::query_text(*copy, "SELECT archive_id FROM archive_meta WHERE id=1");
          belongs = id.ok() && id->has_value() && **id == archive_id;
        }
      }
      if (!belongs) VL_RETURN_IF_ERROR(archive::preserve(bak));
    }
  }
  if (std::rename(staging.c_str(), bak.c_str()) != 0) {
    const int code = errno;
    return Error::io(code, "rename " + staging + " -> " + bak + ": " + std::strerror(code));
  }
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
