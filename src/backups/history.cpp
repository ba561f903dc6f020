// The status report, history browsing and the cleanup of copies beyond the retention.
#include <algorithm>
#include <filesystem>

#include "archive/archive.h"
#include "backups/copies.h"
#include "backups/service.h"
#include "backups/service_state.h"

namespace velmora::backups {
namespace {

using detail::message;

// Shared by the lookup by id and the lookup by path, so both report an unknown history in the same
// words.
constexpr std::string_view kNoHistory =
    "Nessuna cronologia gestita per questo archivio. Apri un archivio o una copia portabile.";

// `text` with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string printable(std::string_view text) {
  // File names on Linux may hold any bytes, while JSON text has to be valid UTF-8, so paths pass
  // through here before they are reported.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 1;
    const auto byte = static_cast<unsigned char>(text[i]);
    // The lead byte only suggests a length; valid_utf8() decides. A stray continuation byte (0x80
    // to 0xBF) keeps length 1 and is judged alone.
    if (byte >= 0xF0) {
      length = 4;
    } else if (byte >= 0xE0) {
      length = 3;
    } else if (byte >= 0xC0) {
      length = 2;
    }
    const std::string_view piece = text.substr(i, length);
    // substr() shortens the piece at the end of the text, so the size check catches a sequence
    // that was cut off.
    if (piece.size() == length && detail::valid_utf8(piece)) {
      out += piece;
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte, not by the guessed length, so good text after a broken byte
      // survives: E2 28 61 becomes U+FFFD followed by "(a". A cut-off E2 82 at the end gives two
      // replacements.
      ++i;
    }
  }
  return out;
}

// Tests whether a value is present, not the value itself: a same_volume of false stays false, and
// only an absent one becomes null.
template <class T>
Answer nullable(const std::optional<T>& value) {
  return value ? Answer(*value) : Answer(nullptr);
}

// Separate from nullable() because text has to be made printable first.
Answer nullable_text(const std::optional<std::string>& text) {
  return text ? Answer(printable(*text)) : Answer(nullptr);
}

// {"frequency","retention","cleanup"}
Answer settings_answer(const Settings& settings) {
  Answer out = Answer::object();
  out["frequency"] = std::string(frequency_name(settings.frequency));
  out["retention"] = settings.retention;
  out["cleanup"] = settings.cleanup;
  return out;
}

Answer entry_answer(const Entry& entry) {
  Answer out = Answer::object();
  out["id"] = entry.id;
  out["path"] = printable(entry.path);
  out["archiveId"] = entry.archive_id;
  out["createdAt"] = entry.created_at;
  out["verifiedAt"] = entry.verified_at;
  out["bytes"] = entry.bytes;
  out["encrypted"] = entry.encrypted;
  // The state leaves as a name, so reordering the enumerators does not change what readers of the
  // JSON see.
  out["state"] = std::string(copy_state_name(entry.state));
  return out;
}

Answer origin_answer(const HistoryOrigin& origin) {
  Answer out = Answer::object();
  out["id"] = origin.id;
  out["path"] = printable(origin.path);
  out["archiveId"] = origin.archive_id;
  return out;
}

}  // namespace

// Every key is set on each call, with null for an absent value, so a reader need not test for
// missing keys. Without copies, "entries" is an empty array.
Answer to_json(const StatusReport& report) {
  Answer entries = Answer::array();
  for (const Entry& entry : report.entries) entries.push_back(entry_answer(entry));
  Answer origins = Answer::array();
  for (const HistoryOrigin& origin : report.origins) origins.push_back(origin_answer(origin));
  Answer out = Answer::object();
  out["settings"] = settings_answer(report.settings);
  out["destination"] = printable(report.destination);
  out["sameVolume"] = nullable(report.same_volume);
  out["running"] = report.running;
  out["lastSuccess"] = nullable(report.last_success);
  out["lastAttempt"] = nullable(report.last_attempt);
  out["error"] = nullable_text(report.error);
  out["cleanupWarning"] = nullable_text(report.cleanup_warning);
  out["entries"] = std::move(entries);
  out["archiveId"] = report.archive_id;
  out["sourceId"] = report.source_id;
  out["sourcePath"] = printable(report.source_path);
  out["origins"] = std::move(origins);
  return out;
}

// --- Status and history --------------------------------------------------------------------------

Result<StatusReport> Service::status(const Source& source) {
  // The origin is copied under the mutex and the disk is examined afterwards without it, so a slow
  // volume does not hold up other callers. The report therefore describes the catalog as it was at
  // the time of the copy.
  Origin origin;
  StatusReport report;
  {
    std::lock_guard lock(inner_->mutex);
    VL_ASSIGN_OR_RETURN(const std::size_t index, inner_->origin_locked(source));
    VL_ASSIGN_OR_RETURN(const bool unchanged, inner_->catalog_unchanged_locked());
    if (!unchanged) return message("Registro backup modificato dall’esterno: file conservati, pulizia sospesa");
    origin = inner_->catalog.origins[index];
    // Lists all origins in the catalog, not just the one that belongs to `source`.
    for (const Origin& each : inner_->catalog.origins)
      report.origins.push_back({each.id, each.source, each.archive_id});
    report.running = inner_->running.contains(origin.id);
  }
  report.settings = origin.settings;
  report.destination = origin.destination ? origin.destination->base : default_folder();
  const Result<Identity> archive_identity = identity(origin.source);
  const Result<Identity> folder_identity = identity(report.destination);
  // When either identity cannot be read, for instance because the destination folder does not
  // exist, the answer stays empty instead of claiming a different volume.
  if (archive_identity.ok() && folder_identity.ok())
    report.same_volume = archive_identity->device == folder_identity->device;
  report.last_success = origin.last_success;
  report.last_attempt = origin.last_attempt;
  report.error = origin.last_error;
  report.cleanup_warning = origin.cleanup_warning;
  // Receipts are stored oldest first, so walking backwards puts the newest copy at the top. Each
  // state is worked out now from the file's metadata, not taken from the catalog.
  for (auto receipt = origin.receipts.rbegin(); receipt != origin.receipts.rend(); ++receipt) {
    report.entries.push_back(Entry{receipt->id, receipt->path, origin.archive_id, receipt->created_at,
                                   receipt->verified_at, receipt->bytes, receipt->encrypted, copy_state(*receipt)});
  }
  report.archive_id = origin.archive_id;
  report.source_id = origin.id;
  report.source_path = origin.source;
  return report;
}

Result<Source> Service::history_source(const std::string& origin_id) {
  std::lock_guard lock(inner_->mutex);
  VL_RETURN_IF_ERROR(inner_->initialize_locked());
  const auto index = inner_->find_locked(origin_id);
  if (!index) return message(kNoHistory);
  const Origin& origin = inner_->catalog.origins[*index];
  // The source carries no key; the caller has to supply one for an encrypted archive.
  return Source{origin.source, origin.archive_id, nullptr, origin.id};
}

Result<Source> Service::history_source_for_path(const std::string& archive_path) {
  std::lock_guard lock(inner_->mutex);
  VL_RETURN_IF_ERROR(inner_->initialize_locked());
  const std::filesystem::path wanted(archive_path);
  // Points into the catalog, so the lock must be held until the return statement has copied the
  // fields.
  const Origin* best = nullptr;
  for (const Origin& origin : inner_->catalog.origins) {
    // Compares path elements without touching the disk: "/a//b" equals "/a/b", but "/a/./b" or a
    // link to the same file does not.
    if (std::filesystem::path(origin.source) != wanted) continue;
    // An origin without a success counts as oldest; on a tie the later one wins.
    if (best == nullptr || origin.last_success >= best->last_success) best = &origin;
  }
  if (best == nullptr) return message(kNoHistory);
  return Source{best->source, best->archive_id, nullptr, best->id};
}

// --- Cleanup -------------------------------------------------------------------------------------

std::optional<std::string> Service::rotate(const std::string& origin_id, const Source& source) {
  // An empty answer means that the cleanup finished or had nothing to do; a text says why it
  // stopped. Copies deleted before the stop stay deleted.
  Origin origin;
  {
    std::lock_guard lock(inner_->mutex);
    const auto index = inner_->find_locked(origin_id);
    if (!index) return std::nullopt;
    origin = inner_->catalog.origins[*index];
  }
  if (origin.protected_history || !origin.settings.cleanup) return std::nullopt;
  // At least one copy is kept. Without the lower bound, a retention of 0 would make the newest
  // copy a candidate too, and a negative one would turn into a huge unsigned number.
  const std::size_t keep = static_cast<std::size_t>(std::max<std::int64_t>(1, origin.settings.retention));
  if (origin.receipts.size() <= keep) return std::nullopt;

  const archive::Password* key = source.key.get();
  const Receipt newest = origin.receipts.back();
  if (!newest.parent_identity || !newest.stamp.identity) {
    return "Identità fisica non dimostrabile su questo sistema: nessuna pulizia automatica";
  }
  // The newest copy has to prove itself before any older one goes, otherwise the cleanup could
  // delete the last copy that still opens.
  if (Status proof = owned(newest); !proof.ok()) return proof.error().text();
  if (!archive::verify_history(newest.path, key, source.archive_id).ok()) {
    return "Nuova copia non verificabile: nessuna rotazione";
  }

  // Whether the catalog file is still the one this service last read or wrote.
  const auto catalog_unchanged = [this] {
    // Takes the mutex itself, so it must be called without holding it. A failed check counts as a
    // change.
    std::lock_guard lock(inner_->mutex);
    const Result<bool> unchanged = inner_->catalog_unchanged_locked();
    return unchanged.ok() && *unchanged;
  };

  // With five receipts and a retention of 3, these are the first two, oldest first.
  const std::vector<Receipt> candidates(origin.receipts.begin(), origin.receipts.end() - static_cast<long>(keep));
  for (const Receipt& copy : candidates) {
    {
      // The copy of the origin made above may be out of date by now, so protection and sources are
      // read again from the live catalog for each candidate.
      std::lock_guard lock(inner_->mutex);
      const auto index = inner_->find_locked(origin_id);
      if (!index || inner_->catalog.origins[*index].protected_history) return "Storico protetto: copie conservate";
      for (const Origin& other : inner_->catalog.origins) {
        if (other.source == copy.path) return "Copia usata anche come archivio: file conservato";
      }
    }
    if (Status proof = owned(copy); !proof.ok()) return proof.error().text();
    if (!catalog_unchanged()) return "Registro cambiato: pulizia interrotta";
    if (!archive::verify_history(copy.path, key, source.archive_id).ok()) {
      return "Vecchia copia con password o integrità diversa: conservata";
    }
    // Verifying takes time in which files can change, so ownership of both copies and the catalog
    // are checked again just before the deletion.
    if (Status proof = owned(copy); !proof.ok()) return proof.error().text();
    if (Status proof = owned(newest); !proof.ok()) return proof.error().text();
    if (!catalog_unchanged()) return "Registro cambiato: nessuna eliminazione";
    // The file goes before its receipt. If the catalog write then fails, the receipt left behind
    // shows as missing; in the reverse order, a failed deletion would leave a file that no later
    // rotation finds.
    if (Status removed = remove_copy(copy); !removed.ok()) return removed.error().text();
    std::lock_guard lock(inner_->mutex);
    // Looked up again because the lock was released in between and positions may have moved. For
    // the same reason the receipt is erased by id.
    const auto index = inner_->find_locked(origin_id);
    if (!index) return "Origine backup assente";
    const Status written = inner_->change_locked(
        *index, [&](Origin& o) { std::erase_if(o.receipts, [&](const Receipt& r) { return r.id == copy.id; }); });
    if (!written.ok()) return written.error().text();
  }
  return std::nullopt;
}

}  // namespace velmora::backups
