/*
 * Turns a lesson document into its stored row and back. save_record reduces the lesson to its
 * payload, hashes that text and writes both; document reads them back, checks the hash before
 * parsing, and takes the title from the lessons table. What document returns still lacks version,
 * identity and catalog, which as_workspace adds from the metadata.
 */
#include "incremental/lesson_store.h"

#include "core/sha256.h"
#include "incremental/json_util.h"

namespace velmora::incremental {

std::string lesson_payload(const Json& lesson) {
  Json payload = lesson;
  for (const char* key : {"title", "version", "archiveId", "assets", "navigation"}) payload.erase(key);
  return canonical_json(payload);
}

Json as_workspace(const Json& lesson, const Json& meta) {
  Json standalone = lesson;
  standalone.erase("navigation");
  standalone["version"] = 1;
  // A member absent from the metadata becomes null here, not an error.
  standalone["archiveId"] = meta.value("archiveId", Json());
  standalone["assets"] = meta.value("assets", Json());
  return standalone;
}

Status save_record(const archive::Connection& db, const Json& lesson) {
  if (!lesson.is_object()) return Error::message("Documento non valido");
  const std::string payload = lesson_payload(lesson);
  // The largest payload accepted is 9,999,999 bytes, the same bound the query in document applies,
  // so the two must change together.
  if (payload.size() >= kMaxPayloadBytes) return Error::message("Limite singola lezione 10 MB");
  const auto id = lesson.find("id");
  if (id == lesson.end() || !id->is_string()) return Error::message("Documento non valido");
  VL_ASSIGN_OR_RETURN(archive::Statement stmt,
                      archive::Statement::prepare(db, "INSERT INTO lesson_documents(id,payload,digest) VALUES(?1,?2,?3) "
                                                      "ON CONFLICT(id) DO UPDATE SET payload=excluded.payload,"
                                                      "digest=excluded.digest WHERE digest!=excluded.digest"));
  VL_RETURN_IF_ERROR(stmt.bind(1, id->get_ref<const std::string&>()));
  VL_RETURN_IF_ERROR(stmt.bind(2, payload));
  VL_RETURN_IF_ERROR(stmt.bind(3, sha256_hex(payload)));
  return stmt.run();
}

Result<Json> document(const archive::Connection& db, std::string_view lesson_id) {
  // The cast to BLOB makes length count bytes, not characters. A payload over the bound is read as
  // NULL and so ends in the type error below. The inner join means a document without a lessons
  // row counts as missing.
  VL_ASSIGN_OR_RETURN(archive::Statement stmt,
                      archive::Statement::prepare(db, "SELECT CASE WHEN length(CAST(d.payload AS BLOB))<10000000 THEN "
                                                      "d.payload ELSE NULL END,d.digest,l.title FROM lesson_documents d "
                                                      "JOIN lessons l ON l.id=d.id WHERE d.id=?1"));
  VL_RETURN_IF_ERROR(stmt.bind(1, lesson_id));
  VL_ASSIGN_OR_RETURN(const bool row, stmt.step());
  if (!row) return no_row_error();
  if (stmt.column_type(0) != SQLITE_TEXT) return type_error(0, stmt.column_type(0));
  const std::string payload = stmt.column_text(0);
  if (sha256_hex(payload) != stmt.column_text(1)) {
    return Error::message("Checksum documento lezione non valido; fonte conservata");
  }
  VL_ASSIGN_OR_RETURN(Json lesson, parse_json(payload));
  if (!lesson.is_object()) return Error::message("Documento assegnato alla lezione errata");
  lesson["title"] = stmt.column_text(2);
  // The digest proves the text but not its place, so the id inside the payload must also match the
  // row asked for.
  const auto id = lesson.find("id");
  if (id == lesson.end() || !id->is_string() || id->get_ref<const std::string&>() != lesson_id) {
    return Error::message("Documento assegnato alla lezione errata");
  }
  return lesson;
}

}  // namespace velmora::incremental
