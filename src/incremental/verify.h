// Verification of an incremental archive (schema version 5): the tables, the stored lesson
// documents, the identity registry, the image catalog and the search index agree.
//
// Two options select how far it goes. Without them, and without the page-level integrity pass
// and the foreign-key scan (at open), it costs a few queries over the tree and the catalog; with `deep` it reads every stored lesson document and compares the rows
// it projects to, and proves every image's bytes; with `search` it also checks the index group by
// group. The full pass runs once per session, before the first patch.
//
// Errors are Error::message with the user-facing Italian text (see each step in verify.cpp);
// database failures pass through. Nothing here writes.
// Thread rules: free functions; a connection is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "archive/projection.h"
#include "archive/sqlite.h"
#include "core/canonical_json.h"
#include "core/result.h"

namespace velmora::incremental {

// Six counts compared whole between two checks of the same data.
struct Verification {
  std::uint64_t blocks = 0;
  std::uint64_t bubbles = 0;
  std::uint64_t anchors = 0;
  std::uint64_t asset_refs = 0;  // JSON member "assetRefs"
  std::uint64_t assets = 0;
  std::uint64_t byte_length = 0;  // sum of the image rows' byte lengths

  friend bool operator==(const Verification&, const Verification&) = default;
};

// {"blocks":..,"bubbles":..,"anchors":..,"assetRefs":..,"assets":..,"byteLength":..}
Json to_json(const Verification& verification);

struct VerifyOptions {
  bool deep = false;
  bool search = false;
  // The database's page-level integrity pass, which reads every page: off at open, where the
  // session's full verification runs it in the background before the first write, and on a
  // fresh copy before it is closed and reopened, where it runs once.
  bool integrity = true;
  // The foreign-key scan, which walks every row of the linked tables (every block's payload
  // included): off where the integrity pass is, for the same reasons.
  bool foreign_keys = true;
};

// The rows the stored document of `lesson_id` projects to: the document (checksum proven), made
// standalone with `meta` and validated.
Result<archive::Projection> projection(const archive::Connection& db, const std::string& lesson_id, const Json& meta);

Result<Verification> verify(const archive::Connection& db, VerifyOptions options);

// Proves one image row through the archive store's `blob`: the bytes have the stored length and
// hash to the row's name. Errors: "Hash immagine non valido", "BLOB {hash} mancante o corrotto;
// riferimento conservato".
Status check_image_bytes(const archive::Connection& db, const std::string& hash);

}  // namespace velmora::incremental
