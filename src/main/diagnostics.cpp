#include "main/diagnostics.h"

#include <sqlite3.h>

#include <array>
#include <cerrno>

#include "core/canonical_json.h"

namespace velmora::diagnostics {
namespace {

struct CodeText {
  std::string_view name;
  std::string_view message;
};

constexpr std::array<CodeText, 9> kCodes = {{
    {"ARCHIVE_LINKS",
     "L’archivio ha più collegamenti fisici. Crea una copia indipendente prima di aprirlo o ripristinarlo; "
     "nessun dato modificato."},
    {"DB_BUSY", "Archivio occupato o aperto in un’altra istanza. Attendi e riprova."},
    {"ACCESS_DENIED", "Accesso in scrittura negato. Verifica i permessi e riprova."},
    {"DISK_FULL", "Spazio disponibile insufficiente. Libera spazio e riprova."},
    {"INVALID_DATABASE", "Database non valido o danneggiato. Conserva l’originale e verifica una copia."},
    {"INTEGRITY", "Verifica di integrità o transazione non completata. Conserva l’originale."},
    {"SAVE_GENERATION", "Sessione, revisione o file cambiato. Le modifiche in memoria restano da salvare."},
    {"STORAGE_IO", "Operazione sul file non completata. Verifica disco e accesso, poi riprova."},
    {"STORAGE_UNKNOWN", "Operazione archivio non completata. Conserva le modifiche in memoria e riprova."},
}};

constexpr std::string_view kWrongPassword = "Password non valida oppure archivio cifrato danneggiato/incompatibile";

// Refusals that explain what was wrong with the editor's own input (a patch, a lesson document,
// an image, a search text) or name the one action that unblocks it (rebuilding the index). They tell the
// user more than STORAGE_UNKNOWN would and reveal nothing of the file (they are fixed texts, or
// echo what the editor itself sent), so they pass as they are, also while a password is held.
// Texts that match a coded class keep their code.
constexpr std::string_view kExplainedPrefixes[] = {
    // Document rules.
    "Archivio non valido: ", "JSON non valido: ", "Nodo rich text non supportato: ",
    // The shape of a patch.
    "Patch non valida: ",
    // An image the editor sent for import, with the decoder's own words about its bytes.
    "Immagine non valida: ", "Immagine corrotta: ",
};
constexpr std::string_view kExplainedTexts[] = {
    // Document rules without prefix.
    "Blocchi non validi", "Bollicine non valide", "Catalogo asset non valido", "Immagini canvas non valide",
    "Punti immagine non validi", "Tipo nodo assente", "Contenuto nodo non valido", "Formattazione non valida",
    "Gerarchia non valida", "Documenti lezioni non validi", "Genitore mancante", "Lezione attiva assente",
    "Lezione senza voce", "Bollicine mancanti",
    // A patch's size, documents, metadata and tree.
    "Operazione incrementale non valida o oltre 32 MB", "Batch massimo 4 lezioni",
    "Modifica metadati asset esistente non consentita", "Rimozione permanente vietata: usa cestino",
    "ID lezione assente", "Destinazione lezione assente", "Documenti lezione mancanti", "Cambio tipo non consentito",
    "UUID cartella condiviso con contenuto", "Rimozione permanente o cambio tipo non consentiti",
    "Asset referenziato assente dal catalogo", "UUID duplicato nella lezione", "UUID contenuto coincide con cartella",
    "UUID condiviso tra lezioni", "Blocco appartenente ad altra lezione", "Bollicina appartenente ad altra lezione",
    "Documento non valido", "Limite singola lezione 10 MB", "Metadati archivio non validi o oltre 8 MB",
    "Metadati canonici non validi", "Albero assente", "Limite 25000 voci gerarchiche", "Metadati gerarchia non validi",
    "Gerarchia ciclica", "Genitore assente", "Genitore non valido", "Selezione assente", "Selezione non valida",
    "Selezione cestinata/non lezione", "Catalogo BLOB incoerente",
    // An image the editor sent for import.
    "Immagine troppo grande o vuota: massimo 12 MiB", "Immagine corrotta o formato non supportato: usa PNG o JPEG",
    "Formato non supportato: usa PNG o JPEG", "PNG incompleto", "PNG animati non supportati",
    "PNG incompleto o dati extra non supportati", "Risoluzione eccessiva: massimo 16 megapixel, lato massimo 8192 px",
    // Any JSON text nested too deep to be read safely.
    kJsonTooDeep,
    // A search text.
    "Usa al massimo 12 parole di 64 caratteri.", "Usa al massimo 256 caratteri per la ricerca.",
    "Pagina di ricerca non valida.",
    // The search index must be rebuilt before saving or searching again.
    "Indice non valido: ricostruisci indice",
    "Indice ricerca non disponibile. Ricostruisci l’indice dalla barra di ricerca.",
};

}  // namespace

bool explains_input(const std::string& text) {
  for (const auto prefix : kExplainedPrefixes) {
    if (text.starts_with(prefix)) return true;
  }
  for (const auto exact : kExplainedTexts) {
    if (text == exact) return true;
  }
  return false;
}

namespace {

bool starts_with_any(const std::string& text, std::initializer_list<std::string_view> prefixes) {
  for (const auto prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

Code sqlite_code(int result_code) {
  switch (result_code & 0xff) {  // the primary code of an extended one
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return Code::kAccessDenied;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL:
      return Code::kDbBusy;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      return Code::kStorageIo;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return Code::kInvalidDatabase;
    case SQLITE_FULL:
      return Code::kDiskFull;
    case SQLITE_ABORT:
    case SQLITE_SCHEMA:
    case SQLITE_CONSTRAINT:
      return Code::kIntegrity;
    default:
      return Code::kStorageUnknown;
  }
}

Code io_code(int errno_value) {
  switch (errno_value) {
    case EACCES:
    case EPERM:
      return Code::kAccessDenied;
    case EWOULDBLOCK:
      return Code::kDbBusy;
    case ENOSPC:
      return Code::kDiskFull;
    default:
      return Code::kStorageIo;
  }
}

}  // namespace

const std::string_view kCleanupPlaintextText =
    "Eliminazione dei file in chiaro disabilitata nella 0.6.1. Originali, backup e dati legacy sono conservati; "
    "le copie in chiaro non sono protette dalla password.";

std::string_view code_name(Code code) { return kCodes[static_cast<size_t>(code)].name; }
std::string_view code_message(Code code) { return kCodes[static_cast<size_t>(code)].message; }

std::string coded(Code code) {
  std::string text = "[VL_";
  text += code_name(code);
  text += "] ";
  text += code_message(code);
  return text;
}

std::string ipc(const std::string& text, bool sensitive) {
  for (size_t i = 0; i < kCodes.size(); ++i) {
    if (text == coded(static_cast<Code>(i))) return text;
  }
  if (text == kArchiveLocked || text == "La nuova password deve essere diversa da quella corrente" ||
      text == kWrongPassword || text == kCleanupPlaintextText || explains_input(text) ||
      text.starts_with("Esportazione"))
    return text;
  return sensitive ? coded(Code::kStorageUnknown) : text;
}

std::string archive(const Error& error) {
  // A database error whose code is 0 carries no result code (for example "no row"): its text
  // decides, like any other error.
  if (error.is_sqlite() && error.code() != 0) return coded(sqlite_code(error.code()));
  if (error.is_io()) return coded(io_code(error.code()));

  const std::string& text = error.text();
  // Already the editor's text: coding it again would turn it into STORAGE_UNKNOWN.
  if (text == kArchiveLocked) return text;
  for (size_t i = 0; i < kCodes.size(); ++i) {
    if (text == coded(static_cast<Code>(i))) return text;
  }
  if (text.starts_with("L’archivio ha più collegamenti fisici (hard link).")) return coded(Code::kArchiveLinks);
  if (text == kWrongPassword || text == "Asset iniziale inatteso") return text;
  if (text == "L’archivio è già aperto in un’altra istanza. Chiudilo lì e riprova.") return coded(Code::kDbBusy);
  if (starts_with_any(text, {"Sessione", "La revisione salvata", "Archivio cambiato durante",
                             "Archivio modificato esternamente", "Il file archivio è stato sostituito",
                             "Caricamento lezione obsoleto"}))
    return coded(Code::kSaveGeneration);
  if (starts_with_any(text, {"Integrità", "Checksum", "Vincoli", "Identità", "Proiezione", "Ancoraggi non coerenti"}))
    return coded(Code::kIntegrity);
  if (explains_input(text)) return text;
  return coded(Code::kStorageUnknown);
}

}  // namespace velmora::diagnostics
