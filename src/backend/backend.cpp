/*
 * Carries out the editor's commands on one notebook, held in the SQLite archive `archive_` or,
 * when there is none, in the plain JSON `store_`. A set `target_` names an archive that should be
 * open but is not, and makes the content commands refuse instead of falling back to the plain
 * store. load_workspace settles the source through resolve; later saves must carry the session it
 * returned. Changing archive takes two steps: prepare leaves a candidate and its token in
 * `prepared_`, then activate checks the token, records the selection on disk and swaps the
 * archives.
 */
#include "backend/backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "archive/conversion.h"
#include "archive/files.h"
#include "assets/assets.h"
#include "core/unique.h"
#include "fs/env.h"
#include "incremental/session.h"
#include "export/names.h"
#include "main/diagnostics.h"

namespace velmora {

// Only the leading bytes decide: the whole 8-byte PNG signature or the first 3 bytes of a JPEG. A
// truncated image can therefore still get a type, and empty input is refused.
Result<std::string> image_mime(const std::string& bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return std::string("image/png");
  if (bytes.starts_with("\xFF\xD8\xFF")) return std::string("image/jpeg");
  return Error::message("Formato immagine non supportato: usa PNG o JPEG");
}

namespace backend {
namespace fs = std::filesystem;
namespace {

// One text covers both a wrong password and a damaged file, because open_key does not tell them
// apart. prepare also compares against it, so it has to stay equal to the text that
// verify_password reports.
constexpr const char* kWrongPassword = "Password non valida oppure archivio cifrato danneggiato/incompatibile";
constexpr const char* kNotOpen = "Archivio non aperto";
constexpr const char* kWorkspaceFile = "workspace-v1.json";

// backend::ui: an archive-store failure as the coded text the editor sees.
Error coded(const Error& error) { return Error::message(diagnostics::archive(error)); }

// Lets a value through untouched and replaces only the error. A Status has no value to carry, so
// its callers use coded directly.
template <class T>
Result<T> ui(Result<T> result) {
  if (result.ok()) return result;
  return coded(result.error());
}

// The operating system's own text for a plain file operation.
Error os_text(int errno_value) { return Error::message(std::strerror(errno_value)); }
// For helpers that return an Error rather than an errno value: only the text is kept.
Error os_text(const Error& error) { return Error::message(error.text()); }

// Whether anything (a dangling symbolic link included) holds `path`.
Result<bool> entry_exists(const std::string& path) {
  // lstat looks at the link itself, which is how a dangling link counts as present. ENOTDIR means
  // that a parent is a plain file, so nothing can be at `path`. Other errors, such as a denied
  // permission, leave the question open and are returned, or a caller would take the place for
  // free.
  const auto status = velmora::fs::env().lstat(path);
  if (status.ok()) return true;
  const int code = status.error().code();
  if (code == ENOENT || code == ENOTDIR) return false;
  return os_text(code);
}

// Creates `path` and its missing parents with permission bits 0700.
Status private_dir(const std::string& path) {
  fs::path partial;
  // For "/a/b" the parts are "/", "a" and "b": the root is skipped, then "/a" and "/a/b" are made
  // in turn. A directory that already exists is accepted as it is, and its permission bits are not
  // changed.
  for (const auto& part : fs::path(path)) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    if (auto made = velmora::fs::env().mkdir(partial.string(), 0700); !made.ok() && made.error().code() != EEXIST) {
      return os_text(made.error().code());
    }
  }
  // EEXIST is also what mkdir reports for a plain file or a link, so the end result is checked.
  // stat follows links, which lets a link to a directory pass.
  const auto st = velmora::fs::env().stat(path);
  if (!st.ok()) return os_text(st.error().code());
  if (!st->is_directory()) return os_text(ENOTDIR);
  return {};
}

// Reads at most `limit` + 1 bytes of the regular file `path` without following a final link.
Result<std::string> read_capped(const std::string& path, std::size_t limit) {
  auto fd = velmora::fs::env().open(path, O_RDONLY | O_NOFOLLOW);
  if (!fd.ok()) return os_text(fd.error().code());
  std::string text;
  char buffer[8192];
  // Nothing is cut to fit: a result longer than `limit` is the sign of a file that is too large,
  // and the caller has to test for it. The test comes before each read, so a huge file costs
  // little more than the limit.
  while (text.size() <= limit) {
    const auto n = velmora::fs::env().read(fd->get(), buffer);
    if (!n.ok()) return os_text(n.error().code());
    if (*n == 0) break;
    text.append(buffer, *n);
  }
  return text;
}

// A path that cannot be resolved, for instance because the file is gone, is still usable for
// comparing and for naming the archive in a message.
std::string canonical_or_same(const std::string& path) {
  auto canonical = velmora::fs::env().canonical(path);
  return canonical.ok() ? *canonical : path;
}

// `Verification` as the editor reads it: blocks, bubbles, anchors, assetRefs, assets, byteLength.
Answer verification_answer(const archive::Verification& report) {
  // Answer keeps its members in the order of assignment, so moving these lines changes the text
  // the editor receives.
  Answer out = Answer::object();
  out["blocks"] = report.blocks;
  out["bubbles"] = report.bubbles;
  out["anchors"] = report.anchors;
  out["assetRefs"] = report.asset_refs;
  out["assets"] = report.assets;
  out["byteLength"] = report.byte_length;
  return out;
}

// `AssetMeta`: id, mime, width, height, byteLength.
Answer asset_answer(const assets::AssetMeta& meta) {
  Answer out = Answer::object();
  out["id"] = meta.id;
  out["mime"] = meta.mime;
  out["width"] = meta.width;
  out["height"] = meta.height;
  out["byteLength"] = meta.byte_length;
  return out;
}

// Values of other units that carry no order of their own (a lesson document).
Result<Answer> as_answer(Result<Json> value) {
  if (!value.ok()) return std::move(value).error();
  return Answer(*value);
}

// A token is present only when there is a candidate to activate. An archive that is already open
// and an exported copy both answer with a null token and null raw, and `already_open` tells them
// apart.
Answer prepared_json(bool already_open, const std::optional<std::string>& token, const std::optional<std::string>& raw,
                     const std::string& path, const archive::Verification& report) {
  Answer out = Answer::object();
  out["alreadyOpen"] = already_open;
  out["token"] = token ? Answer(*token) : Answer(nullptr);
  out["raw"] = raw ? Answer(*raw) : Answer(nullptr);
  out["path"] = path;
  out["report"] = verification_answer(report);
  return out;
}

// No text gives an empty pointer, which stands for "no password" throughout this file. A text that
// is present, even an empty one, goes through Password::make and can be refused there.
Result<archive::SharedPassword> optional_password(const std::optional<std::string>& text) {
  if (!text) return archive::SharedPassword();
  return ui(archive::Password::make(*text));
}

}  // namespace

Result<std::string> data_dir_from_environment() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  std::string base;
  // A relative XDG_DATA_HOME is ignored, not joined to the working directory: with "data" there
  // and HOME set to /home/u, the base becomes /home/u/.local/share. The directory is only named
  // here; private_dir creates it later.
  if (data_home != nullptr && data_home[0] == '/') {
    base = data_home;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return Error::message("Cartella dati utente non disponibile");
    base = std::string(home) + "/.local/share";
  }
  return (fs::path(base) / kBundleId).string();
}

// `data_dir` is moved into dir_, and store_ and the default backup port are built from dir_.
// Members are initialised in the order of their declaration, so dir_ has to stay declared before
// both.
Backend::Backend(std::string data_dir, std::shared_ptr<BackupPort> backups)
    : dir_(std::move(data_dir)), store_(dir_), backups_(backups ? std::move(backups) : service_port(dir_)) {
  backup_note_ = unique();  // tags this backend's backup coordination
}

// A candidate counts too: an encrypted archive waiting in prepared_ is already open before
// activate makes it current.
bool Backend::sensitive() const {
  return (archive_ && archive_->encrypted()) || (prepared_ && prepared_->archive.encrypted());
}

// --- Selection ---------------------------------------------------------------------------------

Result<std::optional<std::string>> Backend::selected_path() const {
  const std::string file = (fs::path(dir_) / kSelectionFile).string();
  // A missing file is the normal first start and gives an empty optional. Every other problem is
  // an error, so that resolve does not quietly fall back to the default archive when a choice was
  // recorded but cannot be read.
  if (const auto status = velmora::fs::env().lstat(file); !status.ok()) {
    const int code = status.error().code();
    if (code != ENOENT && code != ENOTDIR) return os_text(code);
    return std::optional<std::string>();
  }
  if (Status regular = archive::regular(file); !regular.ok()) return coded(regular.error());
  VL_ASSIGN_OR_RETURN(const std::string text, read_capped(file, kMaxSelectionBytes));
  // read_capped lets an oversized text through, so the limit is enforced here, before parsing.
  if (text.size() > kMaxSelectionBytes) return Error::message("Selezione archivio non valida; usa Apri archivio");
  auto parsed = parse_json(text);
  if (!parsed.ok()) return Error::message("Selezione archivio non leggibile; usa Apri archivio");
  const auto path = parsed->is_object() ? parsed->find("path") : parsed->end();
  if (!parsed->is_object() || path == parsed->end() || !path->is_string()) {
    return Error::message("Percorso ultimo archivio assente");
  }
  return std::optional<std::string>(path->get<std::string>());
}

// Replaces the selection file in one step: the text is written to a temporary file, synced and
// closed, then renamed over the old one. A reader sees either the old selection or the new one,
// never half of one.
Status Backend::select(const OpenArchive& archive) {
  VL_RETURN_IF_ERROR(private_dir(dir_));
  // The temporary file sits in the same directory as its target because rename cannot cross file
  // systems.
  const std::string temp = (fs::path(dir_) / ("active-archive." + unique() + ".tmp")).string();
  auto created = archive::exclusive_file(temp);
  if (!created.ok()) return coded(created.error());
  archive::UniqueFd fd = std::move(created).value();
  // A selection text that never replaced the selection file is worth nothing: failing attempts
  // must not leave one more file behind each time.
  archive::StagedFile staged(temp);
  auto id = archive.archive_id();
  if (!id.ok()) return coded(id.error());
  // Members in the order archiveId, path; compact.
  const std::string text = "{\"archiveId\":" + Json(*id).dump() +
                           ",\"path\":" + Json(archive.path()).dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
  if (Status written = archive::write_all(fd.get(), text); !written.ok()) return os_text(written.error());
  // The contents must reach the disk before the rename; otherwise a crash could leave the final
  // name on an empty or partial file.
  if (auto synced = velmora::fs::env().sync(fd.get()); !synced.ok()) return os_text(synced.error().code());
  if (Status closed = fd.close(); !closed.ok()) return os_text(closed.error());

  const std::string file = (fs::path(dir_) / kSelectionFile).string();
  // The file exists but cannot be understood, and the rename below would overwrite it. It is
  // therefore preserved first, and if that fails the new selection is not installed.
  if (velmora::fs::env().lstat(file).ok() && !selected_path().ok()) {
    // The unreadable old selection is kept, never silently lost.
    auto kept = archive::preserve(file);
    if (!kept.ok()) return coded(kept.error());
  }
  if (auto renamed = velmora::fs::env().rename(temp, file); !renamed.ok()) {
    return Error::message(std::string("Selezione non aggiornata; archivio verificato conservato: ") +
                          std::strerror(renamed.error().code()));
  }
  // The temporary name no longer exists after the rename, so the cleanup is called off only now.
  // Every return above still leaves it in force.
  staged.keep();
  // Makes the rename itself durable. An error here is returned although the new selection is
  // already in place.
  if (Status synced = archive::sync_dir(dir_); !synced.ok()) return coded(synced.error());
  return {};
}

// Tries the sources from the most to the least independent of the file: the open archive, the id
// recorded in the selection if that selection names the same path, and last the file itself. The
// recorded id lets a backup be checked even when the archive is too damaged to tell its own.
Result<std::string> Backend::expected_identity(const std::string& path) const {
  if (archive_) return archive_->archive_id();
  auto selected = selected_path();
  // Both sides are resolved first, so a path through a symbolic link still matches. Any failure in
  // this block only leads on to read_id.
  if (selected.ok() && *selected && fs::path(canonical_or_same(**selected)) == fs::path(canonical_or_same(path))) {
    auto text = read_capped((fs::path(dir_) / kSelectionFile).string(), kMaxSelectionBytes);
    if (text.ok() && text->size() <= kMaxSelectionBytes) {
      auto parsed = parse_json(*text);
      if (parsed.ok() && parsed->is_object()) {
        const auto id = parsed->find("archiveId");
        if (id != parsed->end() && id->is_string()) return id->get<std::string>();
      }
    }
  }
  return archive::Archive::read_id(path);
}

// --- Opening and resolution ------------------------------------------------------------------------

Result<OpenArchive> Backend::open_key(const std::string& path, const archive::SharedPassword& password) const {
  auto encrypted = archive::crypto::encrypted(path);
  if (!encrypted.ok()) return coded(encrypted.error());
  // Asked before the opening, so a locked archive gets its own message and is not reported as an
  // unreadable file.
  if (*encrypted && !password) return Error::message(std::string(diagnostics::kArchiveLocked));
  // In the incremental format an older file is upgraded on open; a snapshot backend keeps
  // version 4 and refuses version 5.
  auto opened = incremental_ ? OpenArchive::open(path, password) : OpenArchive::open_snapshot(path, password);
  if (opened.ok()) return opened;
  // Once a password was given, every failure to open gets this text, whatever the cause. The
  // detailed coded error is left for attempts without a password.
  if (password) return Error::message(kWrongPassword);
  return coded(opened.error());
}

Status Backend::upgrade(OpenArchive& archive) const {
  // A snapshot backend leaves the archive in the format it has. Otherwise the conversion happens
  // here, before the archive is selected or handed out as a candidate.
  if (!incremental_) return {};
  if (Status upgraded = archive.into_incremental(); !upgraded.ok()) return coded(upgraded.error());
  return {};
}

// Looks for the notebook in a fixed order: the recorded selection, the plain store's files, the
// default archive, and last a new archive made from `initial_raw`. A failure leaves resolved_
// unchanged, so the next load_workspace searches again.
Status Backend::resolve(const std::optional<std::string>& initial_raw) {
  // unlock prefers pending_unlock_ to target_. A path left from an earlier open request would
  // otherwise be unlocked in place of the archive found here.
  pending_unlock_.reset();
  VL_ASSIGN_OR_RETURN(const std::optional<std::string> remembered, selected_path());
  if (remembered) {
    const std::string path = canonical_or_same(*remembered);
    // Set before the attempt and cleared only after success. The opening uses no password, so an
    // encrypted archive fails here, and target_ is then what unlock and the recovery commands work
    // on.
    target_ = path;
    VL_ASSIGN_OR_RETURN(OpenArchive opened, open_key(path, nullptr));
    archive_.emplace(std::move(opened));
    target_.reset();
    resolved_ = true;
    return {};
  }
  VL_RETURN_IF_ERROR(private_dir(dir_));
  {
    const auto names = velmora::fs::env().list(dir_);
    if (!names.ok()) return os_text(names.error().code());
    for (const std::string& name : *names) {
      // The prefix matches workspace-v1.json, which has 17 characters, and longer names that begin
      // with it, such as workspace-v1.json.bak. A leftover copy alone is enough to stay with the
      // plain store, where it can be recovered, instead of starting a new archive beside it.
      if (name.size() > 16 && name.starts_with(kWorkspaceFile)) {
        resolved_ = true;  // the plain store is in use
        return {};
      }
    }
  }

  const std::string path = (fs::path(dir_) / kDefaultArchive).string();
  target_ = path;
  VL_ASSIGN_OR_RETURN(const bool exists, entry_exists(path));
  if (exists) {
    VL_ASSIGN_OR_RETURN(OpenArchive opened, open_key(path, nullptr));
    archive_.emplace(std::move(opened));
  } else {
    if (!initial_raw) return Error::message("Documento iniziale assente: usa Nuovo archivio");
    // The first document must not refer to images: this reader has none to give and fails for
    // every hash.
    const archive::AssetReader none = [](const std::string&) -> Result<std::string> {
      return Error::message("Asset iniziale inatteso");
    };
    auto created = create_archive(path, *initial_raw, none, nullptr);
    if (!created.ok()) return coded(created.error());
    // The order matters: the archive is upgraded, then recorded, and becomes current only when
    // both have worked. If one of them fails the file stays on disk, and the next attempt finds it
    // through the branch above.
    VL_RETURN_IF_ERROR(upgrade(*created));
    VL_RETURN_IF_ERROR(select(*created));
    archive_.emplace(std::move(created).value());
  }
  target_.reset();
  resolved_ = true;
  return {};
}

// Reports the recorded path without opening it, and null once resolve has finished or when nothing
// is recorded.
Result<Answer> Backend::startup_archive() {
  if (resolved_) return Answer(nullptr);
  VL_ASSIGN_OR_RETURN(const std::optional<std::string> path, selected_path());
  return path ? Answer(*path) : Answer(nullptr);
}

// info() is read during the call, so archive_ and target_ must have their final values before a
// caller gets here.
Result<Answer> Backend::session_answer(std::optional<std::string> raw, const std::string& session) const {
  Answer out = Answer::object();
  out["raw"] = raw ? Answer(std::move(*raw)) : Answer(nullptr);
  out["session"] = session;
  out["info"] = info();
  return out;
}

Result<Answer> Backend::load_workspace(const std::optional<std::string>& initial_raw) {
  if (!resolved_) VL_RETURN_IF_ERROR(resolve(initial_raw));
  // Can be reached with resolved_ already true: a restore that fails halfway leaves target_ set
  // and no archive open. Without this test the plain store would be loaded in place of that
  // archive.
  if (target_) {
    return Error::message("Impossibile aprire " + *target_ +
                          ". Originale conservato; usa il recupero o Apri archivio.");
  }
  std::optional<std::string> raw;
  std::string session;
  if (archive_) {
    archive_->begin_session();
    VL_ASSIGN_OR_RETURN(incremental::SessionLoad loaded, ui(archive_->session_load()));
    raw = std::move(loaded.workspace);
    session = std::move(loaded.session);
  } else {
    VL_ASSIGN_OR_RETURN(storage::Loaded loaded, store_.load());
    raw = std::move(loaded.document);
    session = std::move(loaded.session);
  }
  // Set only after a load that worked. From here on check_switch asks for this session and its
  // saved revision instead of an empty session.
  session_active_ = true;
  schedule_backup();
  return session_answer(std::move(raw), session);
}

Answer Backend::info() const {
  Answer out = Answer::object();
  if (archive_) {
    out["kind"] = "sqlite";
    out["path"] = archive_->path();
    // The version follows the backend's mode and is not read from the file: open_key and upgrade
    // bring an archive to the format of that mode.
    out["schemaVersion"] = incremental_ ? 5 : 4;
    out["encrypted"] = archive_->encrypted();
    out["locked"] = false;
    out["cleanupPending"] = false;
    out["legacyCleanupDetected"] = archive::legacy_cleanup_detected(archive_->path());
  } else if (!target_) {
    out["kind"] = "legacy";
    out["path"] = (fs::path(dir_) / kWorkspaceFile).string();
    out["schemaVersion"] = nullptr;
    out["encrypted"] = false;
    out["locked"] = false;
    out["cleanupPending"] = false;
    out["legacyCleanupDetected"] = false;
  } else {
    const auto locked = archive::crypto::encrypted(*target_);
    // A file whose state cannot be read counts as not locked: a password would not help it.
    const bool is_locked = locked.ok() && *locked;
    // An unreadable or plain archive beside an encrypted backup is reported with encrypted true
    // and locked false. This tells the editor that restoring that backup involves a password
    // although the archive itself is not waiting for one.
    bool encrypted = is_locked;
    if (!encrypted) {
      const auto backup = archive::crypto::encrypted(archive::sibling(*target_, ".bak"));
      encrypted = backup.ok() && *backup;
    }
    out["kind"] = "sqlite";
    out["path"] = *target_;
    out["schemaVersion"] = nullptr;
    out["encrypted"] = encrypted;
    out["locked"] = is_locked;
    out["cleanupPending"] = false;
    out["legacyCleanupDetected"] = false;
  }
  return out;
}

Result<Answer> Backend::archive_info() { return info(); }

Result<Answer> Backend::inspect_recovery() {
  if (!archive_ && !target_) {
    VL_ASSIGN_OR_RETURN(const storage::RecoveryInfo recovery, store_.inspect());
    Answer out = Answer::object();
    out["backupAvailable"] = recovery.backup_available;
    out["message"] = recovery.message;
    out["files"] = recovery.files;
    return out;
  }
  const std::string path = archive_ ? archive_->path() : *target_;
  std::optional<std::string> expected;
  // An unreadable id is not an error here: the backup is then verified without a comparison, and
  // the message below says so.
  if (auto id = expected_identity(path); id.ok()) expected = *id;

  // Starts as a failure because a Result has to hold something; both branches below replace it.
  Result<archive::Verification> verified = Error::message("");
  Status lockable;
  // When the archive is not open here, its lock is tried first. If the lock cannot be had, the
  // backup is not examined and that error becomes the reason shown.
  if (!archive_) {
    auto lock = archive::ArchiveLock::acquire(path);
    if (!lock.ok()) lockable = lock.error();
  }
  if (lockable.ok()) {
    // Only an open archive has a password to offer; for one that is not open the backup is tried
    // without any.
    verified = archive::Archive::verified_backup_key(path, expected, archive_ ? archive_->password().get() : nullptr);
  } else {
    verified = lockable.error();
  }

  const fs::path archive_path(path);
  if (!archive_path.has_parent_path()) return Error::message("Directory archivio assente");
  if (!archive_path.has_filename()) return Error::message("Nome archivio assente");
  const std::string name = archive_path.filename().string();
  Answer files = Answer::array();
  const auto entries = velmora::fs::env().list(archive_path.parent_path().string());
  if (!entries.ok()) return os_text(entries.error().code());
  for (const std::string& entry : *entries) {
    // Collects the files named after the archive, leaving out the archive itself: for notes.db
    // this lists notes.db.bak but not notes.db. The match is by prefix only, so the contents of
    // these files are not judged.
    if (entry != name && entry.starts_with(name)) files.push_back(entry);
  }

  Answer out = Answer::object();
  out["backupAvailable"] = verified.ok();
  if (verified.ok()) {
    out["message"] = "Backup SQLite verificato: " + std::to_string(verified->assets) + " immagini, " +
                     std::to_string(verified->anchors) + " ancoraggi. " +
                     (expected ? "Identità archivio confrontata."
                               : "L’identità dell’originale non è leggibile: verifica la provenienza della copia.") +
                     " Il ripristino conserva il database sospetto e i suoi journal.";
  } else {
    out["message"] = "Ripristino non disponibile: " + diagnostics::archive(verified.error());
  }
  out["files"] = std::move(files);
  return out;
}

// Guards every change of archive and the exit: the caller must name the current session and the
// revision it saved last, so that unsaved edits are not left behind. It only checks and changes
// nothing.
Status Backend::check_switch(const std::string& session, std::uint64_t revision) const {
  if (session_active_) {
    if (archive_) {
      if (Status confirmed = archive_->confirm_exit(session, revision); !confirmed.ok()) return coded(confirmed.error());
      return {};
    }
    // The plain store counts in signed 64-bit numbers. A larger value would turn negative in the
    // cast below, so it is refused as a mismatch.
    if (revision > static_cast<std::uint64_t>(INT64_MAX)) {
      return Error::message("La revisione salvata non corrisponde alla chiusura");
    }
    return store_.confirm_exit(session, static_cast<std::int64_t>(revision));
  }
  // Before any notebook is loaded there is no session to name, and the only valid claim is an
  // empty session with revision 0.
  if (!session.empty() || revision != 0) return Error::message("Sessione di cambio archivio non valida");
  return {};
}

// --- Saving and lessons ------------------------------------------------------------------------

Result<Answer> Backend::save_workspace(const std::string& raw, const std::string& session, std::uint64_t revision) {
  if (archive_) {
    // A snapshot archive stores the whole notebook; an incremental one refuses it (patches only).
    if (Status saved = archive_->save(raw, session, revision); !saved.ok()) return coded(saved.error());
    schedule_backup();
    return Answer(nullptr);
  }
  // Nothing may go to the plain store while an archive is known but not open: the notebook would
  // end up in two places.
  if (target_) return Error::message(kNotOpen);
  if (revision > static_cast<std::uint64_t>(INT64_MAX)) {
    return Error::message("Sessione o revisione obsoleta: scrittura rifiutata");
  }
  VL_RETURN_IF_ERROR(store_.save(raw, session, static_cast<std::int64_t>(revision)));
  schedule_backup();
  return Answer(nullptr);
}

Result<Answer> Backend::save_patch(const std::string& raw, const std::string& session, std::uint64_t revision) {
  // Patches exist only for archives; the plain store is written whole through save_workspace.
  if (!archive_) return Error::message(kNotOpen);
  if (Status saved = archive_->save_patch(raw, session, revision); !saved.ok()) return coded(saved.error());
  schedule_backup();
  return Answer(nullptr);
}

Result<Answer> Backend::load_lesson(const std::string& id, const std::string& session, std::uint64_t revision) {
  if (!archive_) return Error::message(kNotOpen);
  return as_answer(ui(archive_->load_lesson(id, session, revision)));
}

Result<Answer> Backend::search(const std::string& session, std::uint64_t revision, const std::string& query,
                             std::uint64_t offset, std::uint64_t limit) {
  if (!archive_) return Error::message("La ricerca persistente richiede un archivio SQLite.");
  // Out-of-range numbers reach the query's own page check instead of wrapping around.
  const auto narrow = [](std::uint64_t value) {
    // 9223372036854775808, one above the signed maximum, becomes 9223372036854775807 and not a
    // negative number.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value, static_cast<std::uint64_t>(INT64_MAX)));
  };
  VL_ASSIGN_OR_RETURN(const incremental::Page page,
                      ui(archive_->search(session, revision, query, narrow(offset), narrow(limit))));
  // The page text is written member by member in its listed order; parsing keeps that order.
  Answer answer = Answer::parse(incremental::to_json_text(page), nullptr, /*allow_exceptions=*/false);
  // With exceptions turned off, a text that cannot be parsed gives a discarded value, which must
  // not reach the editor.
  if (answer.is_discarded()) return Error::message(diagnostics::coded(diagnostics::Code::kStorageUnknown));
  return answer;
}

Result<Answer> Backend::rebuild_search(const std::string& session, std::uint64_t revision) {
  if (!archive_) return Error::message("La ricostruzione richiede un archivio SQLite.");
  if (Status rebuilt = archive_->rebuild_search(session, revision); !rebuilt.ok()) return coded(rebuilt.error());
  return Answer(nullptr);
}

Status Backend::finish_exit(const std::string& session, std::uint64_t revision) {
  VL_RETURN_IF_ERROR(check_switch(session, revision));
  // The last backup needs the archive as its source, so it is scheduled and waited for before the
  // connection closes. Once archive_ is empty, schedule_backup does nothing.
  schedule_backup();
  backups_->wait_idle();
  if (archive_) {
    // A failed close keeps archive_, so the editor gets the error and can try the exit again.
    if (Status closed = archive_->close_connection(); !closed.ok()) return coded(closed.error());
    archive_.reset();
  }
  return {};
}

Status Backend::finish_backups() {
  backups_->wait_idle();
  return {};
}

// --- Preparation and activation ------------------------------------------------------------------

Result<Answer> Backend::prepare_key(const KeyRequest& request) {
  // Both passwords are built before prepare runs. One that is refused here therefore leaves an
  // earlier candidate in place.
  VL_ASSIGN_OR_RETURN(const archive::SharedPassword next, optional_password(request.password));
  VL_ASSIGN_OR_RETURN(const archive::SharedPassword current, optional_password(request.current_password));
  return prepare(request, next, current);
}

// Takes the archive over and keeps it only if every step works: prepared_ is filled last, so an
// error on the way leaves nothing to activate.
Result<Answer> Backend::candidate(OpenArchive opened) {
  VL_RETURN_IF_ERROR(upgrade(opened));
  const std::string token = unique();
  VL_ASSIGN_OR_RETURN(const incremental::SessionLoad loaded, ui(opened.session_load()));
  VL_ASSIGN_OR_RETURN(const archive::Verification report, ui(opened.source_report()));
  // The path is read before `opened` is moved away on the next line.
  Answer answer = prepared_json(false, token, loaded.workspace, opened.path(), report);
  prepared_.emplace(Prepared{token, std::move(opened)});
  return answer;
}

Result<Answer> Backend::prepare(const KeyRequest& request, const archive::SharedPassword& next,
                              const archive::SharedPassword& current) {
  VL_RETURN_IF_ERROR(check_switch(request.session, request.revision));
  // A new request withdraws the previous candidate and its token, even when the request itself
  // then fails.
  prepared_.reset();
  plan_.reset();
  const std::string& kind = request.kind;
  const std::string& path = request.path;

  if (kind == "open") {
    if (archive_) {
      VL_ASSIGN_OR_RETURN(const bool same, ui(archive_->is_same_file(path)));
      // Choosing the archive that is already open does not open it a second time: it answers with
      // a report and no token, and the editor stays where it is.
      if (same) {
        VL_ASSIGN_OR_RETURN(const archive::Verification report, ui(archive_->source_report()));
        return prepared_json(true, std::nullopt, std::nullopt, archive_->path(), report);
      }
    }
    // Recorded before the attempt. If the archive turns out to be locked, unlock knows which path
    // to try with the password.
    pending_unlock_ = path;
    VL_ASSIGN_OR_RETURN(OpenArchive opened, open_key(path, next));
    return candidate(std::move(opened));
  }
  if (kind == "copy") {
    if (!archive_) return Error::message("Migra prima il JSON per creare una copia SQLite");
    // The current archive stays in use: the copy is written and reported on but never becomes a
    // candidate.
    VL_ASSIGN_OR_RETURN(const archive::Verification report, ui(archive_->export_copy(path)));
    return prepared_json(false, std::nullopt, std::nullopt, path, report);
  }
  if (kind == "new") {
    if (!request.raw) return Error::message("Documento iniziale assente");
    {
      // The inner block ends the life of `created` before the same file is opened again below.
      auto created = archive::Archive::create_key(path, *request.raw, next);
      if (!created.ok()) return coded(created.error());
    }
    VL_ASSIGN_OR_RETURN(OpenArchive opened, ui(OpenArchive::open_snapshot(path, next)));
    return candidate(std::move(opened));
  }
  if (kind == "migrate") {
    if (archive_) return Error::message("L’archivio corrente è già SQLite");
    // The source is read once as a fixed text. It is what the new archive is made from, what an
    // existing one is compared with, and what the second reading further down must still equal.
    VL_ASSIGN_OR_RETURN(const std::string snapshot, store_.verified_snapshot());
    VL_ASSIGN_OR_RETURN(const bool exists, entry_exists(path));
    std::optional<OpenArchive> opened;
    if (!exists) {
      const assets::AssetStore images(dir_);
      // Images come from the plain store by hash while the archive is being written. `images` is
      // captured by reference and has to outlive the call that uses the reader.
      const archive::AssetReader reader = [&images](const std::string& hash) -> Result<std::string> {
        VL_ASSIGN_OR_RETURN(assets::StoredAsset stored, images.get(hash));
        return std::move(stored.bytes);
      };
      VL_ASSIGN_OR_RETURN(OpenArchive created, ui(create_archive(path, snapshot, reader, nullptr)));
      opened.emplace(std::move(created));
    } else {
      VL_ASSIGN_OR_RETURN(OpenArchive existing, open_key(path, nullptr));
      // An existing destination is accepted only if it holds the same notebook. This lets a
      // migration that stopped after writing the file be taken up again, and a different archive
      // is never overwritten.
      VL_ASSIGN_OR_RETURN(const bool same, ui(existing.matches_legacy_source(snapshot)));
      if (!same) return Error::message("Destinazione esistente diversa dalla sorgente; nessun file sovrascritto");
      opened.emplace(std::move(existing));
    }
    // An edit made while the images were being copied would be missing from the archive. The
    // second reading notices it, and the file is kept but not offered for activation.
    auto again = store_.verified_snapshot();
    if (!again.ok() || *again != snapshot) {
      return Error::message("Sorgente cambiata durante la migrazione; file verificato conservato ma non attivato");
    }
    return candidate(std::move(*opened));
  }
  if (kind == "encrypt" || kind == "decrypt" || kind == "change-password") {
    if (!request.consent) return Error::message("Conferma esplicita richiesta");
    if (!archive_) return Error::message(kNotOpen);
    const bool has = archive_->encrypted();
    // Each operation fits one state only: encrypt needs a plain archive and a new password,
    // decrypt an encrypted one and no new password, change-password an encrypted one and a new
    // password. Decrypting with a new password, for instance, is refused.
    const bool fits = (kind == "encrypt" && !has && next) || (kind == "decrypt" && has && !next) ||
                      (kind == "change-password" && has && next);
    if (!fits) return Error::message("Operazione sicurezza non valida");
    if (Status verified = archive_->verify_password(current.get()); !verified.ok()) {
      // This text is passed on as it is; coded would replace it with the general wording for
      // archive errors.
      if (verified.error().text() == kWrongPassword) return Error::message(kWrongPassword);
      return coded(verified.error());
    }
    if (kind == "change-password" && current && next && current->bytes() == next->bytes()) {
      return Error::message("La nuova password deve essere diversa da quella corrente");
    }
    const auto source = backup_source_unchecked();
    backups::Plan plan;
    if (source) {
      // The backup history is dealt with before the conversion. The plan stays local until the
      // converted archive has become a candidate.
      VL_ASSIGN_OR_RETURN(plan, backups_->protect_history(*source));
    }
    if (Status converted = archive_->convert(path, next); !converted.ok()) return coded(converted.error());
    // The converted file is opened again with the new password before it is offered, so a result
    // that cannot be opened never replaces the current archive, which stays open meanwhile.
    VL_ASSIGN_OR_RETURN(OpenArchive opened, open_key(path, next));
    auto answer = candidate(std::move(opened));
    // Stored only along with a candidate, so activate cannot install a plan that belongs to a
    // conversion that failed.
    if (answer.ok()) plan_ = std::move(plan);
    return answer;
  }
  return Error::message("Operazione archivio non supportata");
}

Result<Answer> Backend::unlock(const std::string& password, const std::string& session, std::uint64_t revision) {
  VL_RETURN_IF_ERROR(check_switch(session, revision));
  // A text that Password::make refuses ends the call before the pause starts and does not use up
  // an attempt.
  VL_ASSIGN_OR_RETURN(const archive::SharedPassword key, ui(archive::Password::make(password)));
  const auto now = clock_();
  if (unlock_after_ && now < *unlock_after_) return Error::message("Attendi un secondo prima di riprovare");
  // An archive the user asked to open comes before the one that failed at startup.
  const std::optional<std::string> path = pending_unlock_ ? pending_unlock_ : target_;
  if (!path) return Error::message("Nessun archivio da sbloccare");
  // Set before the attempt as well, so that the pause holds even if prepare leaves by an
  // exception.
  unlock_after_ = now + std::chrono::seconds(1);
  // Unlocking is an ordinary open request with a password, so success gives a candidate and
  // activate still has to follow. The key travels as its own argument, and request.password stays
  // empty.
  KeyRequest request;
  request.kind = "open";
  request.path = *path;
  request.session = session;
  request.revision = revision;
  auto prepared = prepare(request, key, nullptr);
  // Key derivation can take longer than the pause itself; counting the pause from the end of
  // the attempt keeps one guess per second however slow the machine is.
  unlock_after_ = clock_() + std::chrono::seconds(1);
  return prepared;
}

Result<Answer> Backend::activate(const std::string& token, const std::string& session, std::uint64_t revision) {
  VL_RETURN_IF_ERROR(check_switch(session, revision));
  if (!prepared_) return Error::message("Nessun archivio preparato");
  if (prepared_->token != token) return Error::message("Token archivio non valido");
  OpenArchive& next = prepared_->archive;
  // Time may have passed since prepare, and the file may have changed in between, so it is checked
  // once more just before the switch.
  if (Status checked = next.reverify(); !checked.ok()) return coded(checked.error());
  // Only a password operation leaves a plan. It is installed before the selection changes, so a
  // failure here leaves the previous archive current.
  if (plan_) {
    VL_ASSIGN_OR_RETURN(const std::string id, ui(next.archive_id()));
    VL_RETURN_IF_ERROR(backups_->install_plan(backups::Source{next.path(), id, next.password(), std::nullopt}, *plan_));
  }
  // The last step that can still refuse the switch: the old archive is open until the new choice
  // has been recorded.
  VL_RETURN_IF_ERROR(select(next));

  // Commit: nothing below may fail before the switch is complete.
  archive_.reset();  // the previous archive closes before the candidate takes its place
  archive_.emplace(std::move(prepared_->archive));
  // `next` refers into prepared_ and must not be used from here on.
  prepared_.reset();
  plan_.reset();
  store_ = storage::Store(dir_);  // releases the plain store's lock if it was held
  pending_unlock_.reset();
  target_.reset();
  resolved_ = true;
  session_active_ = true;
  schedule_backup();
  clipboard.clear();

  // The switch is already complete, so an error from this load does not undo it: the new archive
  // stays current.
  VL_ASSIGN_OR_RETURN(incremental::SessionLoad loaded, ui(archive_->session_load()));
  return session_answer(std::move(loaded.workspace), loaded.session);
}

Result<Answer> Backend::cancel_prepared() {
  prepared_.reset();
  // A plan belongs to one candidate and goes with it; left behind, it would be installed for the
  // next archive to be activated.
  plan_.reset();
  return Answer(nullptr);
}

// Puts the backup in the archive's place, or restores the plain store when no archive is involved.
// Everything that can refuse is checked while the current archive is still open.
Result<Answer> Backend::restore_key(const std::optional<std::string>& password) {
  if (!archive_ && !target_) {
    VL_ASSIGN_OR_RETURN(storage::Loaded loaded, store_.restore());
    session_active_ = true;
    return session_answer(std::move(loaded.document), loaded.session);
  }
  // A copy, because archive_ is emptied further down while the path is still needed.
  const std::string path = archive_ ? archive_->path() : *target_;
  std::optional<std::string> expected;
  if (auto id = expected_identity(path); id.ok()) expected = *id;
  VL_ASSIGN_OR_RETURN(archive::SharedPassword key, optional_password(password));
  // Without a password from the editor, the one of the open archive is used. This has to be
  // fetched before archive_ is reset.
  if (!key && archive_) key = archive_->password();

  VL_ASSIGN_OR_RETURN(const archive::Verification backup,
                      ui(archive::Archive::verified_backup_key(path, expected, key.get())));
  (void)backup;
  if (Status links = archive::check_archive_links(path); !links.ok()) return coded(links.error());
  archive_.reset();
  // If a later step fails, the backend is left with a known but unopened archive. Content commands
  // then refuse instead of turning to the plain store, and the restore can be tried again.
  target_ = path;
  if (Status restored = restore_backup_key(path, expected, key.get()); !restored.ok()) return coded(restored.error());
  VL_ASSIGN_OR_RETURN(OpenArchive opened, open_key(path, key));
  archive_.emplace(std::move(opened));
  target_.reset();
  resolved_ = true;
  session_active_ = true;
  VL_ASSIGN_OR_RETURN(incremental::SessionLoad loaded, ui(archive_->session_load()));
  return session_answer(std::move(loaded.workspace), loaded.session);
}

Result<Answer> Backend::plaintext_copies() {
  if (!archive_) return Error::message(kNotOpen);
  Answer list = Answer::array();
  for (const std::string& path : archive::plaintext_copies(archive_->path(), archive_->encrypted())) list.push_back(path);
  return list;
}

// --- Export ------------------------------------------------------------------------------------

Status Backend::export_allowed(bool consent) const {
  if (!archive_) return Error::message("Esportazione rifiutata: nessun archivio aperto");
  // Consent matters only for an encrypted archive, whose content the export writes out
  // unencrypted.
  if (archive_->encrypted() && !consent) {
    return Error::message("Esportazione rifiutata: conferma che i file esportati non saranno cifrati");
  }
  return {};
}

Result<Answer> Backend::export_markdown(const std::string& destination, const std::string& session,
                                        std::uint64_t revision, bool consent, const std::string& untitled,
                                        const notebook_export::Progress& progress) {
  VL_RETURN_IF_ERROR(export_allowed(consent));
  if (Status current = archive_->confirm_session(session, revision); !current.ok()) {
    // The archive's message speaks of closing, which would puzzle someone who is exporting, so it
    // is replaced by advice to wait for the save. The match is on the exact text: a change of
    // wording in the archive code has to be repeated here.
    if (current.error().text() == "La revisione salvata non corrisponde alla chiusura") {
      return Error::message("Esportazione rifiutata: attendi il salvataggio delle modifiche e riprova");
    }
    return Error::message(std::string(notebook_export::kFailed) + diagnostics::archive(current.error()));
  }
  notebook_export::NotebookReader stored = archive_->export_reader();
  // What the archive store reports is coded, as everywhere else at this boundary.
  notebook_export::NotebookReader reader;
  // The three functions capture `stored` by reference, so it must live until export_markdown
  // returns. Wrapping each of them in ui keeps raw archive errors out of the export's messages.
  reader.metadata = [&] { return ui(stored.metadata()); };
  reader.lesson = [&](const std::string& id) { return ui(stored.lesson(id)); };
  reader.image = [&](const std::string& hash) { return ui(stored.image(hash)); };
  notebook_export::Options options;
  options.untitled = notebook_export::safe_name(untitled, "_");
  options.forbidden_roots = {dir_};
  auto summary = notebook_export::export_markdown(reader, destination, options, progress);
  if (!summary.ok()) return Error::message(summary.error().text());
  Answer answer = Answer::object();
  answer["path"] = summary->path;
  answer["folders"] = summary->folders;
  answer["lessons"] = summary->lessons;
  answer["images"] = summary->images;
  return answer;
}

// --- Images ------------------------------------------------------------------------------------

Result<Answer> Backend::import_asset(const std::string& bytes) {
  if (archive_) {
    VL_ASSIGN_OR_RETURN(const assets::AssetMeta meta, ui(archive_->import_asset(bytes)));
    return asset_answer(meta);
  }
  // An image stored in the plain store while the archive is unavailable would be missing from that
  // archive once it opens.
  if (target_) return Error::message(kNotOpen);
  VL_ASSIGN_OR_RETURN(const assets::AssetMeta meta, store_.import_asset(bytes));
  return asset_answer(meta);
}

Result<std::string> Backend::read_asset(const std::string& hash) {
  if (archive_) {
    VL_ASSIGN_OR_RETURN(OpenArchive::StoredImage image, ui(archive_->read_asset(hash)));
    return std::move(image.bytes);
  }
  if (target_) return Error::message(kNotOpen);
  VL_ASSIGN_OR_RETURN(assets::StoredAsset stored, assets::AssetStore(dir_).get(hash));
  return std::move(stored.bytes);
}

Result<Answer> Backend::asset_info(const std::string& hash) {
  VL_ASSIGN_OR_RETURN(const std::string bytes, read_asset(hash));
  // The metadata is worked out afresh from the bytes and not looked up, so each call costs a full
  // read and an inspection.
  VL_ASSIGN_OR_RETURN(const assets::AssetMeta meta, assets::inspect(bytes));
  return asset_answer(meta);
}

Result<Answer> Backend::asset_needs_recovery(const std::string& hash) {
  if (archive_) {
    // The image has to be read to learn this: from_backup tells that the bytes came from the
    // backup copy. read_asset drops that flag and returns the bytes alone.
    VL_ASSIGN_OR_RETURN(const OpenArchive::StoredImage image, ui(archive_->read_asset(hash)));
    return Answer(image.from_backup);
  }
  if (target_) return Error::message(kNotOpen);
  VL_ASSIGN_OR_RETURN(const assets::StoredAsset stored, assets::AssetStore(dir_).get(hash));
  return Answer(stored.from_backup);
}

Result<Answer> Backend::restore_asset(const std::string& hash) {
  if (archive_) {
    if (Status restored = archive_->restore_asset(hash); !restored.ok()) return coded(restored.error());
    return Answer(nullptr);
  }
  if (target_) return Error::message(kNotOpen);
  VL_RETURN_IF_ERROR(assets::AssetStore(dir_).restore(hash));
  return Answer(nullptr);
}

// --- Backups -----------------------------------------------------------------------------------

std::optional<backups::Source> Backend::backup_source_unchecked() const {
  if (!archive_) return std::nullopt;
  auto id = archive_->archive_id();
  // An id that cannot be read becomes an empty string and does not hide the source, so the backup
  // service still learns the path and the password.
  return backups::Source{archive_->path(), id.ok() ? *id : std::string(), archive_->password(), std::nullopt};
}

void Backend::schedule_backup() {
  auto source = backup_source_unchecked();
  if (!source) return;
  // Scheduling follows a save that is already committed: should the backup service throw, the
  // save must still be answered as the success it is, and the backend lock must not be poisoned
  // by bookkeeping. The service reports its own failures through backup_status.
  try {
    backups_->schedule(*source);
  } catch (const std::exception&) {
  }
}

// The backup commands act on the service's catalog and copies, never on the open archive's
// content (a run proves its own copy), and the panel asks for the status every few seconds: they
// need the editor's session and the file it saved, not the deep verification that guards leaving
// the notebook. A damaged image row must not hide the copies that can repair it, nor turn the
// report into an unexplained failure.
Status Backend::check_backup_session(const std::string& session, std::uint64_t revision) const {
  if (session_active_ && archive_) {
    // confirm_session takes the place of check_switch's confirm_exit only while an archive is open
    // in an active session; all other states use the usual rules.
    if (Status confirmed = archive_->confirm_session(session, revision); !confirmed.ok()) {
      return coded(confirmed.error());
    }
    return {};
  }
  return check_switch(session, revision);
}

Result<Answer> Backend::backup_status(const std::string& session, std::uint64_t revision,
                                    const std::optional<std::string>& origin) {
  VL_RETURN_IF_ERROR(check_backup_session(session, revision));
  std::optional<std::string> selected = target_;
  if (!archive_ && !selected) {
    // With no archive open, the recorded path still tells the service which archive is meant. An
    // unreadable selection is ignored, because a status report should not fail over it.
    if (auto remembered = selected_path(); remembered.ok()) selected = *remembered;
  }
  return backups_->status(backup_source_unchecked(), origin, selected);
}
// This command and the three below hand over an empty source when no archive is open and leave it
// to the service to decide what that means.
Result<Answer> Backend::backup_start(const std::string& session, std::uint64_t revision, bool manual) {
  VL_RETURN_IF_ERROR(check_backup_session(session, revision));
  return backups_->start(backup_source_unchecked(), manual);
}
Result<Answer> Backend::backup_settings(const std::string& session, std::uint64_t revision, const Json& settings) {
  VL_RETURN_IF_ERROR(check_backup_session(session, revision));
  return backups_->settings(backup_source_unchecked(), settings);
}
Result<Answer> Backend::backup_folder(const std::string& session, std::uint64_t revision,
                                    const std::optional<std::string>& folder) {
  VL_RETURN_IF_ERROR(check_backup_session(session, revision));
  return backups_->folder(backup_source_unchecked(), folder);
}
Result<Answer> Backend::backup_verify(const std::string& session, std::uint64_t revision,
                                    const std::optional<std::string>& origin, const std::string& entry,
                                    const std::optional<std::string>& password,
                                    const std::optional<std::string>& restore_to) {
  VL_RETURN_IF_ERROR(check_backup_session(session, revision));
  // The password is passed on as text and is not turned into a SharedPassword here, unlike in
  // prepare_key and restore_key, so a refusal of it comes from the service.
  return backups_->verify(backup_source_unchecked(), origin, entry, password, restore_to);
}

}  // namespace backend
}  // namespace velmora
