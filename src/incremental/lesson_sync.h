// Keeping the rows of an incremental archive in line with the canonical metadata and with each
// changed lesson, row by row: unchanged rows are never rewritten, so a save costs work in
// proportion to what changed.
//
// Every function runs inside the caller's "BEGIN IMMEDIATE" transaction and leaves the rollback
// to the caller on failure. Errors are Error::message with the user-facing Italian text; the
// tree and anchor triggers of the schema abort with their own messages as database errors.
// Thread rules: free functions; a connection is used by one thread at a time.
#pragma once

#include "archive/sqlite.h"
#include "core/canonical_json.h"
#include "core/result.h"

namespace velmora::incremental {

// Tree and lesson rows brought in line with the metadata `meta` (already validated). Kind and
// creation time are never updated. Errors: "Cambio tipo non consentito", "UUID cartella condiviso
// con contenuto", "Rimozione permanente o cambio tipo non consentiti".
Status sync_nodes(const archive::Connection& db, const Json& meta);

// One lesson's identities, blocks, bubbles, anchors, asset references and stored document
// brought in line with `lesson`, a standalone lesson document (see as_workspace). A lesson whose
// payload digest is unchanged writes nothing. Errors: validation messages, "Asset referenziato
// assente dal catalogo", "UUID duplicato nella lezione", "UUID contenuto coincide con cartella",
// "UUID condiviso tra lezioni", "Blocco appartenente ad altra lezione", "Bollicina appartenente
// ad altra lezione", and those of save_record.
Status sync_lesson(const archive::Connection& db, const Json& lesson);

// Nodes leave the tree only through the trash: every node id of `stored` must be in `updated`,
// else "Rimozione permanente vietata: usa cestino".
Status prune_unacknowledged(const archive::Connection& db, const Json& stored, const Json& updated);

}  // namespace velmora::incremental
