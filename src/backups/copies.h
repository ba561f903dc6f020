// Backup copy files: the folder layout they live in, the stamp and digest that a receipt records,
// the state a copy is shown in, and the content digest that compares a copy with its archive.
//
// Thread rules: free functions over paths and connections; a connection belongs to one thread.
#pragma once

#include <string>
#include <string_view>

#include "archive/sqlite.h"
#include "backups/catalog.h"
#include "backups/service.h"
#include "core/result.h"

namespace velmora::backups {

// base / "velmora-backups-<installation>" / <origin id> / <receipt id> / "backup.velmoranotes"
inline constexpr std::string_view kNamespacePrefix = "velmora-backups-";
inline constexpr std::string_view kCopyName = "backup.velmoranotes";

// Stamp of a regular file (not a link or folder) with a single hard link.
Result<Stamp> stamp(const std::string& path);

// Lower-case hex SHA-256 of a regular file, read in 65,536-byte chunks.
Result<std::string> digest(const std::string& path);

// How the copy at `receipt.path` stands against the receipt's stamp. Reads metadata only.
CopyState copy_state(const Receipt& receipt);

// Deletes the copy file of `receipt` from its folder and flushes the folder, after checking once
// more, through the open folder, that folder and file are the ones the receipt recorded
// ("Proprietà o integrità del backup non dimostrabile: copia conservata"). The folder stays.
Status remove_copy(const Receipt& receipt);

// SHA-256 over every row of every ordinary table (virtual tables are left out; their storage
// tables are included), tables by name, rows by rowid or key. Two databases with the same
// content give the same digest whatever their page layout or encryption. Rows are read in short
// statements, so another connection can write between them; bracket the call with
// PRAGMA data_version to know whether it did.
Result<std::string> content_digest(const archive::Connection& db);

// PRAGMA data_version of `db`: changes when another connection commits to the file.
Result<std::int64_t> data_version(const archive::Connection& db);

}  // namespace velmora::backups
