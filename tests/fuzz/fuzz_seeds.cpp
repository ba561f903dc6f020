// Writes the generated part of the fuzz targets' seed corpora: images, patches, catalogs,
// selection files, command bodies and search queries built the way the program makes them.
// The shared document fixtures under testdata/ are the other part (scripts/fuzz adds them).
//   velmora_fuzz_seeds OUT_DIR    writes OUT_DIR/<target>/<name>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assets/test_images.h"
#include "backups/catalog.h"
#include "incremental/notebook_builders.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::incremental::testing;
namespace images = velmora::assets::test_images;

// Set once by main before the first seed call. While it is empty, the paths built from it would be
// relative to the working directory.
fs::path out_dir;

// Every corpus file goes through here. Creating a directory that already exists is not an error,
// and truncation makes a rerun replace a seed of the same name, so names must be unique within a
// target. Binary mode keeps image bytes and leading zero bytes exact on platforms that translate
// newlines.
void seed(const std::string& target, const std::string& name, const std::string& bytes) {
  const fs::path dir = out_dir / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << bytes;
}

void images_seeds() {
  seed("image_inspect_fuzz", "png-grey", images::Png().bytes());
  // PNG interlacing splits an image into seven passes, and small sizes leave some of them empty.
  // With sides of 9 and 5 all seven hold pixels, while the last 8 by 8 block is only partly
  // filled.
  seed("image_inspect_fuzz", "png-rgba16-interlaced",
       images::Png().size(9, 5).color(PNG_COLOR_TYPE_RGBA, 16).interlace().bytes());
  seed("image_inspect_fuzz", "png-palette", images::Png().size(4, 4).color(PNG_COLOR_TYPE_PALETTE, 8).bytes());
  // EXIF orientation 6 is a quarter turn, which swaps the sides. Unequal sides make that visible:
  // 3 by 2 displays as 2 by 3.
  seed("image_inspect_fuzz", "png-exif", images::Png().size(3, 2).with_exif(images::tiff_orientation(6, false)).bytes());
  seed("image_inspect_fuzz", "jpeg-rgb", images::Jpeg().size(16, 8).bytes());
  seed("image_inspect_fuzz", "jpeg-grey-progressive", images::Jpeg().size(8, 16).grey().progressive().bytes());
  seed("image_inspect_fuzz", "jpeg-exif-be", images::Jpeg().size(16, 8).with_app1(images::exif_app1(6)).bytes());
  seed("image_inspect_fuzz", "jpeg-exif-le", images::Jpeg().size(16, 8).with_app1(images::exif_app1(8, false)).bytes());
  seed("image_inspect_fuzz", "jpeg-cmyk", images::Jpeg().size(8, 8).channels(4).bytes());
}

void patch_seeds() {
  const Json metadata = incremental::normalize_metadata(standard_notebook());
  seed("save_patch_fuzz", "lesson-b-edit", patch(nullptr, {lesson_b("Testo cambiato")}));
  seed("save_patch_fuzz", "lesson-a-edit", patch(nullptr, {lesson_a("Perché no")}));
  seed("save_patch_fuzz", "both-lessons", patch(nullptr, {lesson_a("uno"), lesson_b("due")}));
  seed("save_patch_fuzz", "metadata-same", patch(metadata, {}));
  // Each metadata variant starts from a fresh copy, so the rename, the added node and the deletion
  // mark never pile up in one patch.
  Json renamed = metadata;
  // Index 2 relies on the node order of the standard notebook. On a mutable JSON array, indexing
  // past the end appends nulls instead of failing, so a shorter list would quietly gain a node
  // here.
  renamed["navigation"]["nodes"][2]["title"] = "Rinominata";
  seed("save_patch_fuzz", "metadata-rename", patch(renamed, {}));
  Json added = metadata;
  added["navigation"]["nodes"].push_back(tree_node("lesson-c", "lesson", "Terza", "folder-a", 2));
  // The document's id has to equal the id of the tree node pushed above, so that both halves of
  // the patch describe the same new lesson.
  seed("save_patch_fuzz", "new-lesson", patch(added, {lesson("lesson-c", "Terza", {text_block("block-c", "nuovo")})}));
  Json trashed = metadata;
  trashed["navigation"]["nodes"][2]["deletedAt"] = "2026-01-02T00:00:00.000Z";
  seed("save_patch_fuzz", "trash-lesson", patch(trashed, {}));
  seed("save_patch_fuzz", "empty", patch(nullptr, {}));
}

void search_seeds() {
  // The fifth text mixes two Unicode forms: e followed by the combining acute U+0301, then t, then
  // the single code point U+00E9. The fourth and last carry quotes and operator characters.
  for (const char* text : {"perch", "città bella", "secondo blocco", "\"or\" NEAR(a b)", "e\xcc\x81t\xc3\xa9", "a* -b ^c"}) {
    // The file name is the text's hash cut to at most five digits, so it can differ between
    // standard libraries. The explicit length 2 keeps the leading zero byte, which a plain C
    // string conversion would treat as the end.
    seed("search_query_fuzz", std::string("q-") + std::to_string(std::hash<std::string>{}(text) % 100000),
         std::string("\x00\x0a", 2) + text);
  }
}

void catalog_seeds() {
  backups::Catalog catalog;
  catalog.installation = "123-456";
  backups::Origin origin;
  origin.id = "1-2";
  origin.source = "/home/a/Il mio quaderno.velmoranotes";
  origin.source_identity = backups::Identity{1, 2, 3};
  origin.archive_id = "archive-one";
  origin.protection = "plain";
  origin.destination = backups::Destination{"/home/a/backups", backups::Identity{1, 5, std::nullopt}};
  backups::Receipt receipt;
  receipt.id = "7-8";
  receipt.path = "/home/a/backups/7-8/quaderno.velmoranotes";
  receipt.parent_identity = backups::Identity{1, 9, 10};
  // The times agree with each other: verification comes 1000 after creation and equals
  // last_success below, and the stamp's last number is the creation value times 1,000,000. The
  // byte count 4096 is repeated in the stamp too.
  receipt.created_at = 1765770000000;
  receipt.verified_at = 1765770001000;
  receipt.bytes = 4096;
  receipt.digest = std::string(64, 'a');
  receipt.stamp = backups::Stamp{backups::Identity{1, 11, std::nullopt}, 4096, 1765770000000000000};
  origin.receipts.push_back(receipt);
  origin.last_success = 1765770001000;
  origin.last_error = "errore";
  origin.pending = "/home/a/backups/9-9";
  backups::Catalog empty;
  empty.installation = "1";
  // A catalog that serialize refuses produces no file, and the run carries on.
  if (auto text = backups::serialize(empty); text.ok()) seed("catalog_fuzz", "empty", *text);
  catalog.origins.push_back(origin);
  if (auto text = backups::serialize(catalog); text.ok()) seed("catalog_fuzz", "one-origin", *text);
}

void selection_seeds() {
  // The three cases are both keys, the path alone, and valid JSON whose top level is an array
  // instead of an object.
  seed("selection_fuzz", "selection", R"({"archiveId":"archive-one","path":"/home/a/Il mio quaderno.velmoranotes"})");
  seed("selection_fuzz", "path-only", R"({"path":"x"})");
  seed("selection_fuzz", "not-object", R"(["path"])");
}

void command_seeds() {
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"load_workspace", R"({"initialRaw":null})"},
      {"save_patch", R"({"raw":"{\"metadata\":null,\"documents\":[]}","session":"s","revision":1})"},
      {"load_lesson", R"({"id":"lesson-a","session":"s","revision":0})"},
      {"search_archive", R"({"session":"s","revision":0,"query":"perch","offset":0,"limit":20})"},
      {"unlock_archive", R"({"password":"segreta","session":"s","revision":0})"},
      {"archive_action",
       R"({"kind":"encrypt","raw":null,"session":"s","revision":0,"password":"abc","confirmation":"abc","consent":true})"},
      {"set_ui_language", R"({"locale":"de-DE"})"},
      {"backup_settings", R"({"session":"s","revision":0,"settings":{"frequency":"weekly","retention":3,"cleanup":false}})"},
      {"backup_verify", R"({"session":"s","revision":0,"origin":null,"entry":"1-2","password":null})"},
      {"import_asset", images::Png().bytes()},
      {"write_clipboard_asset", R"({"hash":"aaaa","canvas":"x"})"},
      {"cleanup_plaintext", R"({"consent":true,"cleanupFiles":["a"]})"},
  };
  // The dispatch fuzzer picks the command by the first byte, modulo the table's length (35).
  const std::vector<std::string> names = {
      "startup_archive", "load_workspace", "archive_info", "inspect_recovery", "restore_workspace",
      "save_patch", "save_workspace", "load_lesson", "search_archive", "rebuild_search",
      "exit_after_save", "cancel_close", "frontend_ready", "unlock_archive", "activate_archive",
      "cancel_prepared_archive", "plaintext_copies", "cleanup_plaintext", "archive_action", "import_asset",
      "asset_info", "read_asset", "asset_needs_recovery", "restore_asset", "read_clipboard_asset",
      "write_clipboard_asset", "forget_clipboard_request", "native_standard_paste", "set_ui_language",
      "ui_language_preferences", "backup_status", "backup_start", "backup_settings", "backup_folder",
      "backup_verify"};
  // Turns each command name into its position in the list and writes that as the first byte:
  // save_patch is at index 5, so its seed is byte 5 followed by the body. The list must therefore
  // keep the dispatcher's order, and a body whose name is not listed gets no seed.
  for (const auto& [name, body] : bodies) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) seed("commands_fuzz", name, std::string(1, static_cast<char>(i)) + body);
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Gives every command a minimal object as well, including those without a body above. The
    // count-and-character constructor keeps the zero byte of startup_archive at index 0.
    seed("commands_fuzz", names[i] + "-empty", std::string(1, static_cast<char>(i)) + "{}");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong argument count exits with 2 before anything is written.
  if (argc != 2) {
    std::fprintf(stderr, "usage: velmora_fuzz_seeds OUT_DIR\n");
    return 2;
  }
  out_dir = argv[1];
  images_seeds();
  patch_seeds();
  search_seeds();
  catalog_seeds();
  selection_seeds();
  command_seeds();
  seed("validation_fuzz", "standard-notebook", standard_notebook().dump());
  // Picks edges of number formatting: negative zero, 1e21 and 1e-7 where JavaScript switches to
  // exponent form, the largest unsigned and the smallest signed 64-bit integers, and 0.1, which
  // has no exact binary form.
  seed("canonical_json_fuzz", "numbers", "[0,-0,1.0,1e21,1e-7,-1.5e300,18446744073709551615,-9223372036854775808,0.1]");
  // The doubled backslashes leave the escapes for the JSON parser to decode. The pair d83d, de00
  // is a surrogate pair that joins into the single code point U+1F600.
  seed("canonical_json_fuzz", "strings", "[\"\\u0000\\u001f\\\"\\\\/\",\"\\ud83d\\ude00\",\"città\"]");
  return 0;
}
