// File primitives of the plain workspace store: reading a document file with its size cap,
// listing the recoverable files beside it, and the store's own forms of exclusive creation,
// flushing, renaming and keeping a copy of a suspicious file.
//
// Every failure that comes from the file system reads "{operation}: {system error}. I file
// recuperabili sono conservati." (Error::io with the errno); the other failures are
// Error::message with the exact user-facing text. No function here deletes or truncates a file,
// except the new file of a write_new_file or preserve that could not be completed.
//
// Thread rules: free functions over paths. Staging and kept-copy names carry store_unique(),
// whose counter is atomic, so concurrent callers never build the same name.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velmora::storage {

// --- Names -------------------------------------------------------------------------------------

inline constexpr std::string_view kDocumentName = "workspace-v1.json";
inline constexpr std::string_view kBackupName = "workspace-v1.json.bak";
inline constexpr std::string_view kLockName = "workspace.lock";

// A document file of this many bytes or more is never read.
inline constexpr std::size_t kMaxDocumentBytes = 10'000'000;

// Process id, nanoseconds since the epoch and a counter of this store's own, joined by "-".
std::string store_unique();

// `dir` + "/" + `name`.
std::string join(const std::string& dir, std::string_view name);

// --- Errors ------------------------------------------------------------------------------------

// "{operation}: {system text of errno_value}. I file recuperabili sono conservati."
Error file_error(std::string_view operation, int errno_value);

// --- Reading -----------------------------------------------------------------------------------

// Decides whether a text is an acceptable workspace document (success or the exact message).
using Validator = std::function<Status(std::string_view text)>;

// The bytes of `path`, or nullopt when no entry exists there. A non-regular entry (a symbolic
// link included) gives "Percorso archivio non regolare; non viene sostituito"; a file of
// kMaxDocumentBytes or more gives "Archivio troppo grande; originale conservato".
Result<std::optional<std::string>> read_raw(const std::string& path);

// read_raw, then `validate` on a file that exists; its message is returned unchanged.
Result<std::optional<std::string>> read_valid(const std::string& path, const Validator& validate);

// The names in `dir` that begin with "workspace-v1.json" and are longer than it (the backup,
// staging files, kept copies), in byte order.
Result<std::vector<std::string>> recoverable_files(const std::string& dir);

// --- Writing -----------------------------------------------------------------------------------

// Writes `bytes` to a new file `path` (created exclusively, permission bits 0600) and flushes it
// to stable storage. An existing entry is never touched ("Creazione file"). A file that could not
// be written and flushed whole is removed: it holds part of a text the caller still has.
Status write_new_file(const std::string& path, std::string_view bytes);

// Flushes `path`'s data to stable storage; errors under `operation`.
Status sync_file(const std::string& path, std::string_view operation);

// Flushes the entries of `dir` ("Sincronizzazione directory (la sostituzione può essere già
// avvenuta)").
Status sync_dir(const std::string& dir);

// Atomically renames `from` onto `to`; errors under `operation`.
Status rename_onto(const std::string& from, const std::string& to, std::string_view operation);

// Keeps a byte copy of dir/`name` as "workspace-v1.json.{name}.{U}.preserved" in `dir`,
// flushed, before the file is replaced. A missing file needs no copy. The file itself stays.
Status preserve(const std::string& dir, const std::string& name);

}  // namespace velmora::storage
