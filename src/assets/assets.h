// Image assets: PNG and JPEG bytes named by their SHA-256. This unit decides what an acceptable
// image is (recognised by content, complete, within the size and pixel limits, decodable under a
// memory limit), derives its metadata, collects the images a document refers to, and keeps the
// plain workspace store's two copies of every image ("assets" and "assets-backup").
//
// Invariants: an image is decoded completely once, when it is inspected, and never again for
// display; a file reaches an asset name only after its bytes were read back and digested; a
// damaged copy is kept as a ".preserved" file before it is replaced; nothing is ever deleted.
//
// Errors: the messages named below are Error::message with exactly that text.
// Thread rules: free functions and a stateless store; callers serialise writers to one directory.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/canonical_json.h"
#include "core/result.h"

namespace velmora::assets {

// --- Limits (the archive schema and the document rules use the same numbers) -------------------

inline constexpr std::uint64_t kMaxBytes = 12582912;           // 12 MiB
inline constexpr std::uint32_t kMaxSide = 8192;                // pixels, each side
inline constexpr std::uint64_t kMaxPixels = 16000000;          // width × height
inline constexpr std::uint64_t kMaxDecoderMemory = 134217728;  // 128 MiB for decoding one image

inline constexpr char kPng[] = "image/png";
inline constexpr char kJpeg[] = "image/jpeg";

// --- Metadata ------------------------------------------------------------------------------------

// What an image is: its hash, type, oriented size and exact length. Equal when all five are.
struct AssetMeta {
  std::string id;                // 64 lower-case hex digits: the SHA-256 of the bytes
  std::string mime;              // kPng or kJpeg
  std::uint32_t width = 0;       // after the image's own orientation tag is applied
  std::uint32_t height = 0;
  std::uint64_t byte_length = 0;

  // {"id","mime","width","height","byteLength"}.
  Json to_json() const;
  // Reads those five members; anything missing or of the wrong type gives "Metadati immagine non
  // validi". The values themselves (hash form, limits) are the document rules' business.
  static Result<AssetMeta> from_json(const Json& value);

  friend bool operator==(const AssetMeta&, const AssetMeta&) = default;
};

// Proves that `bytes` are one acceptable PNG or JPEG image and returns its metadata. Every check
// happens before any pixel memory is taken; the decoders run under kMaxDecoderMemory. Errors:
// "Immagine troppo grande o vuota: massimo 12 MiB", "Immagine corrotta o formato non supportato:
// usa PNG o JPEG", "Formato non supportato: usa PNG o JPEG", "PNG incompleto", "PNG animati non
// supportati", "PNG incompleto o dati extra non supportati", "Immagine non valida: {}",
// "Risoluzione eccessiva: massimo 16 megapixel, lato massimo 8192 px", "Immagine corrotta: {}".
Result<AssetMeta> inspect(std::string_view bytes);

// The lower-case hex SHA-256 of `bytes`: an asset's name.
std::string digest(std::string_view bytes);

// Every hash a document refers to: canvas images' `assetId`, and `managedImage` nodes in the
// content of blocks and bubbles (anchor snapshots included), for the document and every lesson
// in `navigation.documents`. Shapes it does not expect are skipped, never an error.
std::set<std::string> asset_refs(const Json& document);

// --- Asset files ------------------------------------------------------------------------------

// The bytes of the regular file `path` (a symbolic link is not followed): "Asset non regolare";
// more than kMaxBytes: "Asset troppo grande" (at most kMaxBytes + 1 bytes are ever read).
Result<std::string> read(const std::string& path);

// Makes `dest` hold exactly `bytes`, whose digest is `hash`. A dest that already holds them is
// left untouched; a damaged one is kept as a ".preserved" copy before a verified temporary file
// is renamed over it. Errors: "Destinazione asset non regolare: file conservato", "Creazione
// asset: {}", "Scrittura asset fallita: {}; temporaneo conservato", "Verifica asset temporaneo
// fallita", "Conservazione asset corrotto fallita: {}", "Sostituzione asset fallita: {}; file
// conservati".
Status write_verified(const std::string& dest, std::string_view bytes, std::string_view hash);

// --- The plain workspace store's images -----------------------------------------------------------

struct StoredAsset {
  std::string bytes;
  bool from_backup = false;  // the primary copy was missing or damaged
};

// The images of the plain store in directory `root`: root/"assets"/{hash} and the second copy
// root/"assets-backup"/{hash}.
class AssetStore {
 public:
  explicit AssetStore(std::string root) : root_(std::move(root)) {}

  const std::string& root() const { return root_; }
  std::string primary_path(std::string_view hash) const;
  std::string backup_path(std::string_view hash) const;

  // The verified bytes of `hash`, from the primary copy or else the second one. Errors:
  // "Identificatore asset non valido", "Immagine {} mancante o corrotta in entrambe le copie.
  // Riferimento conservato; reimporta il file originale.".
  Result<StoredAsset> get(std::string_view hash) const;

  // Inspects `bytes` and writes the second copy, then the primary one. Errors: inspect's,
  // write_verified's, "Directory asset: {}", directory flush errors (Error::io).
  Result<AssetMeta> import(std::string_view bytes) const;

  // Rewrites the primary copy of `hash` from whichever copy is readable.
  Status restore(std::string_view hash) const;

  // Success when every image `document` refers to is readable and its catalog entry has an
  // unsigned `byteLength` equal to its length: else "Metadati asset {} non coerenti", or get's
  // errors; a document that does not parse gives the reader's error text.
  Status check_workspace(std::string_view document) const;

 private:
  std::string root_;
};

}  // namespace velmora::assets
