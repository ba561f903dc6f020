// Coded error texts: how every failure of a command becomes the one string the editor sees.
//
// A coded text is "[VL_" + code + "] " + the Italian message. `archive` classifies an Error of
// the archive store into a code; `ipc` decides, at the command boundary, whether a text may
// reach the editor as it stands or must be replaced because an open password could leak
// through it. Thread rules: pure functions; call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace velmora::diagnostics {

// The nine codes, in the order `ipc` compares them.
enum class Code {
  kArchiveLinks,
  kDbBusy,
  kAccessDenied,
  kDiskFull,
  kInvalidDatabase,
  kIntegrity,
  kSaveGeneration,
  kStorageIo,
  kStorageUnknown,
};

// "ARCHIVE_LINKS", "DB_BUSY", ...
std::string_view code_name(Code code);
// The Italian message of a code.
std::string_view code_message(Code code);
// "[VL_" + code_name + "] " + code_message.
std::string coded(Code code);

// The uncoded marker for an encrypted archive that waits for its password.
inline constexpr std::string_view kArchiveLocked = "ARCHIVE_LOCKED";

// The text of `cleanup_plaintext` that passes through unchanged; the command that produces it
// belongs to the session backend, the boundary only needs to recognise it.
extern const std::string_view kCleanupPlaintextText;

// Whether `text` is a refusal that explains the editor's own input (a patch, a lesson document, an
// image, a search text) or asks for the search index to be rebuilt: such texts reach the editor as
// they are.
bool explains_input(const std::string& text);

// The text sent to the editor for `text`: coded texts, the pass-through texts and the texts that
// explain the editor's input unchanged; anything else unchanged unless `sensitive`, then the
// STORAGE_UNKNOWN coded text.
std::string ipc(const std::string& text, bool sensitive);

// The coded text of an archive-store error: by SQLite result code, by file error kind, else by
// its text. A few texts stay as they are: the pass-through texts, texts that are already coded
// (or ARCHIVE_LOCKED), and refusals that explain the editor's own input (a patch, a document, a
// search text) or ask for an index rebuild; every other text gives STORAGE_UNKNOWN.
std::string archive(const Error& error);

// `result` with its Error replaced by Error::message(archive(error)).
template <class T>
Result<T> ui(Result<T> result) {
  if (result.ok()) return result;
  return Error::message(archive(result.error()));
}

}  // namespace velmora::diagnostics
