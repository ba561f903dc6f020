// Stored lesson documents of an incremental archive: one row of `lesson_documents` per lesson,
// holding the lesson's payload (the document without `title`, `version`, `archiveId`, `assets`
// and `navigation`, in canonical JSON) and the payload's SHA-256. The title lives only in the
// tree (`lessons.title`); the catalog and identity live only in the canonical metadata.
//
// Errors are Error::message with the user-facing Italian text; database failures pass through.
// Thread rules: free functions; a connection is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "archive/sqlite.h"
#include "core/canonical_json.h"
#include "core/result.h"

namespace velmora::incremental {

inline constexpr std::size_t kMaxPayloadBytes = 10'000'000;

// The payload text of a lesson document (an object): canonical JSON without the five members.
std::string lesson_payload(const Json& lesson);

// The lesson made standalone: `navigation` removed, `version` 1, `archiveId` and `assets`
// copied from the canonical metadata.
Json as_workspace(const Json& lesson, const Json& meta);

// Upserts the lesson's `lesson_documents` row; an unchanged digest writes nothing.
// Errors: "Documento non valido", "Limite singola lezione 10 MB".
Status save_record(const archive::Connection& db, const Json& lesson);

// The stored lesson document with its title restored from `lessons`, after proving the payload
// against its digest. Errors: "Checksum documento lezione non valido; fonte conservata",
// "Documento assegnato alla lezione errata"; a missing row is the database's no-row error.
Result<Json> document(const archive::Connection& db, std::string_view lesson_id);

}  // namespace velmora::incremental
