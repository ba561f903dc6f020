// The whole notebook as a folder of Markdown files.
//
// Folders of the tree become directories, lessons become "<title>.md" files (see markdown.h),
// items in the trash are left out, and every image is written once, under its content hash, in
// the "images" directory at the top, linked relatively from each lesson that shows it.
//
// Invariants:
//   1. Nothing appears under the destination's name until the export is complete: everything is
//      written into a new hidden staging directory beside it, flushed, and published by one
//      rename that never replaces an existing entry.
//   2. An existing file or folder is never written into, replaced or removed; the only thing an
//      export ever removes is its own staging directory, after a failure or a cancel.
//   3. Nothing is written inside a forbidden root (the application's own data directory).
//
// Thread rules: one export per call; the reader and the progress callback are called on the
// calling thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/canonical_json.h"
#include "core/result.h"

namespace velmora::notebook_export {

inline constexpr const char* kImagesFolder = "images";
// Every error text begins with "Esportazione", so the command boundary can let them through
// while an encrypted archive is open (they never carry a password).
inline constexpr const char* kCancelled = "Esportazione annullata; nessun file scritto";
inline constexpr const char* kDestinationExists =
    "Esportazione rifiutata: la destinazione esiste già; scegli un nuovo nome, nessun file sovrascritto";
inline constexpr const char* kInvalidPath = "Esportazione rifiutata: percorso non valido";
inline constexpr const char* kForbiddenDestination =
    "Esportazione rifiutata: scegli una cartella fuori dai dati dell’applicazione";
inline constexpr const char* kFailed = "Esportazione non completata: ";

// Where the notebook comes from. Every function returns the stored data or the reason it cannot.
struct NotebookReader {
  // The canonical metadata: `navigation.nodes` (the tree) and `assets` (the image catalog).
  std::function<Result<Json>()> metadata;
  // The stored document of the lesson `id`.
  std::function<Result<Json>(const std::string& id)> lesson;
  // The stored bytes of the image with content hash `hash`.
  std::function<Result<std::string>(const std::string& hash)> image;
};

struct Options {
  std::string untitled = "Senza titolo";  // the name of an item whose title leaves nothing
  std::vector<std::string> forbidden_roots;
};

// Called before each lesson and once at the end with the number of lessons done and their total;
// returning false cancels the export.
using Progress = std::function<bool(std::size_t done, std::size_t total)>;

struct Summary {
  std::string path;
  std::size_t folders = 0;
  std::size_t lessons = 0;
  std::size_t images = 0;
};

// Exports the notebook into the new directory `destination` (absolute; its parent must exist).
// Errors: kInvalidPath, kDestinationExists, kForbiddenDestination, kCancelled, and kFailed
// followed by what failed: "lezione «{title}» non leggibile: {error}", "immagine {hash} non
// leggibile: {error}", or the file system's failure naming the operation and the path (kind
// kIo, with its errno). After any error the destination does not exist.
Result<Summary> export_markdown(const NotebookReader& reader, const std::string& destination, const Options& options,
                                const Progress& progress);

}  // namespace velmora::notebook_export
