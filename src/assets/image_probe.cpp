// assets::inspect: proves that bytes are one acceptable PNG or JPEG image.
//
// The checks run from cheapest to dearest: length, format by content, the PNG chunk walk, the
// decoder's header with its side limits, the pixel limit, and only then a full decode. libpng and
// libjpeg report errors by longjmp, so every function that calls setjmp holds nothing with a
// destructor: the decoder objects live in the caller and a phase only returns true or false, with
// the library's text kept in a fixed buffer.
//
// Memory: libpng allocates through a counting allocator that refuses to pass kMaxDecoderMemory;
// libjpeg gets the same number as its max_memory_to_use, and the whole-image coefficient buffer
// that a progressive or multi-scan JPEG needs is computed from the header and refused before it is
// allocated. Pixels are decoded one row at a time into a single row buffer.
// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>
#include <libexif/exif-data.h>
#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "assets/assets.h"

namespace velmora::assets {
namespace {

constexpr char kSize[] = "Immagine troppo grande o vuota: massimo 12 MiB";
constexpr char kUnknown[] = "Immagine corrotta o formato non supportato: usa PNG o JPEG";
constexpr char kOtherFormat[] = "Formato non supportato: usa PNG o JPEG";
constexpr char kPngTruncated[] = "PNG incompleto";
constexpr char kPngAnimated[] = "PNG animati non supportati";
constexpr char kPngEnd[] = "PNG incompleto o dati extra non supportati";
constexpr char kInvalid[] = "Immagine non valida: ";
constexpr char kResolution[] = "Risoluzione eccessiva: massimo 16 megapixel, lato massimo 8192 px";
constexpr char kCorrupt[] = "Immagine corrotta: ";

// Progressive JPEGs have about ten scans; thousands are only made to burn time.
constexpr int kMaxJpegScans = 1000;

// --- Format by content ------------------------------------------------------------------------------

enum class Format { kPng, kJpeg, kOtherImage, kUnknown };

Format sniff(std::string_view bytes) {
  auto at = [&](std::size_t offset, std::string_view magic) {
    return bytes.size() >= offset + magic.size() && bytes.substr(offset, magic.size()) == magic;
  };
  using namespace std::string_view_literals;
  if (at(0, "\x89PNG\r\n\x1a\n"sv)) return Format::kPng;
  if (at(0, "\xff\xd8\xff"sv)) return Format::kJpeg;
  // Image formats that are recognised only to be named in the refusal.
  static constexpr std::string_view kOther[] = {
      "GIF87a"sv, "GIF89a"sv, "BM"sv, "II*\0"sv, "MM\0*"sv, "\0\0\1\0"sv, "\0\0\2\0"sv, "qoif"sv, "DDS "sv,
      "#?RADIANCE"sv, "#?RGBE"sv, "\x76\x2f\x31\x01"sv, "farbfeld"sv, "8BPS"sv, "\xff\x0a"sv,
      "\0\0\0\x0cJXL \r\n\x87\n"sv, "\0\0\0\x0cjP  \r\n\x87\n"sv};
  for (std::string_view magic : kOther) {
    if (at(0, magic)) return Format::kOtherImage;
  }
  if (at(0, "RIFF") && at(8, "WEBP")) return Format::kOtherImage;
  if (at(4, "ftyp")) {
    for (std::string_view brand : {"avif"sv, "avis"sv, "heic"sv, "heix"sv, "mif1"sv, "msf1"sv}) {
      if (at(8, brand)) return Format::kOtherImage;
    }
  }
  // Netpbm: "P1" to "P7" followed by white space.
  if (bytes.size() >= 3 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7' &&
      std::strchr(" \t\r\n", bytes[2]) != nullptr && bytes[2] != '\0') {
    return Format::kOtherImage;
  }
  return Format::kUnknown;
}

// --- PNG chunk walk --------------------------------------------------------------------------------

std::uint64_t big_endian_32(std::string_view bytes, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

// Every chunk complete, none animated, and "IEND" the very last bytes.
Status walk_png_chunks(std::string_view bytes) {
  const std::uint64_t size = bytes.size();
  std::uint64_t offset = 8;
  while (size - offset >= 12) {
    const std::uint64_t length = big_endian_32(bytes, offset);
    if (size - offset < length + 12) return Error::message(kPngTruncated);
    const std::string_view type = bytes.substr(offset + 4, 4);
    if (type == "acTL") return Error::message(kPngAnimated);
    offset += length + 12;
    if (type == "IEND") return offset == size ? ok_status() : Status(Error::message(kPngEnd));
  }
  return Error::message(kPngEnd);
}

// --- EXIF orientation ------------------------------------------------------------------------------

struct ExifUnref {
  void operator()(ExifData* data) const { exif_data_unref(data); }
};

// The orientation tag (1 to 8) of an EXIF block that starts with "Exif\0\0"; 1 when there is none
// or it holds something else. libexif is lenient by design: a damaged block yields what it could
// read, so only an allocation failure is an error.
Result<int> exif_orientation(const unsigned char* data, std::size_t size) {
  std::unique_ptr<ExifData, ExifUnref> exif(exif_data_new());
  if (!exif) return Error::message("memoria esaurita leggendo i dati EXIF");
  // libexif's strict mode would add default entries; only what the file says counts.
  exif_data_unset_option(exif.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(exif.get(), data, static_cast<unsigned int>(size));
  ExifEntry* entry = exif_content_get_entry(exif->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
  if (entry == nullptr || entry->format != EXIF_FORMAT_SHORT || entry->components < 1 || entry->size < 2) {
    return 1;
  }
  const int value = exif_get_short(entry->data, exif_data_get_byte_order(exif.get()));
  return value >= 1 && value <= 8 ? value : 1;
}

// Orientations 5 to 8 turn the image by a quarter, so its sides swap.
bool swaps_sides(int orientation) { return orientation >= 5 && orientation <= 8; }

// --- PNG decoding ---------------------------------------------------------------------------------

constexpr std::size_t kAllocationHeader = alignof(std::max_align_t);

struct PngState {
  std::string_view input;
  std::size_t position = 0;
  std::uint64_t allocated = 0;
  char message[256] = {};
};

void png_fail(png_structp png, png_const_charp text) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", text != nullptr ? text : "errore PNG");
  png_longjmp(png, 1);
}

// Warnings describe ancillary data that libpng already discarded; the image itself is sound.
void png_ignore_warning(png_structp, png_const_charp) {}

void png_read_input(png_structp png, png_bytep out, png_size_t length) {
  auto* state = static_cast<PngState*>(png_get_io_ptr(png));
  if (length > state->input.size() - state->position) png_error(png, "dati PNG terminati");
  std::memcpy(out, state->input.data() + state->position, length);
  state->position += length;
}

// Counts every byte libpng asks for and refuses past the decoder limit; libpng then fails with
// its out-of-memory error.
png_voidp png_counted_malloc(png_structp png, png_alloc_size_t size) {
  auto* state = static_cast<PngState*>(png_get_mem_ptr(png));
  if (size > kMaxDecoderMemory - state->allocated) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kAllocationHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  state->allocated += size;
  return block + kAllocationHeader;
}

void png_counted_free(png_structp png, png_voidp pointer) {
  if (pointer == nullptr) return;
  auto* state = static_cast<PngState*>(png_get_mem_ptr(png));
  auto* block = static_cast<unsigned char*>(pointer) - kAllocationHeader;
  png_alloc_size_t size;
  std::memcpy(&size, block, sizeof size);
  state->allocated -= size;
  std::free(block);
}

class PngDecoder {
 public:
  explicit PngDecoder(std::string_view bytes) {
    state_.input = bytes;
    png_ = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &state_, png_fail, png_ignore_warning, &state_,
                                    png_counted_malloc, png_counted_free);
    if (png_ != nullptr) create_infos();
  }
  PngDecoder(const PngDecoder&) = delete;
  PngDecoder& operator=(const PngDecoder&) = delete;
  ~PngDecoder() {
    if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, end_ != nullptr ? &end_ : nullptr);
  }

  bool created() const { return png_ != nullptr && info_ != nullptr && end_ != nullptr; }
  const char* message() const { return state_.message; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // libpng reports a failed allocation here by longjmp too.
  bool create_infos() {
    if (setjmp(png_jmpbuf(png_))) return false;
    info_ = png_create_info_struct(png_);
    end_ = png_create_info_struct(png_);
    return true;
  }

  // Signature and header, with the side limits in force.
  bool open() {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_set_user_limits(png_, kMaxSide, kMaxSide);
    png_set_read_fn(png_, &state_, png_read_input);
    png_read_info(png_, info_);
    width_ = png_get_image_width(png_, info_);
    height_ = png_get_image_height(png_, info_);
    return true;
  }

  // Without transformations a row is at most 8 bytes per pixel (16-bit RGBA).
  std::size_t row_capacity() const { return static_cast<std::size_t>(width_) * 8 + 8; }

  // Every row of every pass, then the chunks after the image data. `row` holds one row; the
  // pixels are not kept, only proven.
  bool decode(unsigned char* row) {
    if (setjmp(png_jmpbuf(png_))) return false;
    const int passes = png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    if (png_get_rowbytes(png_, info_) > row_capacity()) png_error(png_, "riga PNG inattesa");
    for (int pass = 0; pass < passes; ++pass) {
      for (std::uint32_t y = 0; y < height_; ++y) png_read_row(png_, row, nullptr);
    }
    png_read_end(png_, end_);
    return true;
  }

  // The orientation of an "eXIf" chunk, before or after the image data.
  Result<int> orientation() {
    png_uint_32 length = 0;
    png_bytep data = nullptr;
    if (png_get_eXIf_1(png_, info_, &length, &data) == 0 && png_get_eXIf_1(png_, end_, &length, &data) == 0) {
      return 1;
    }
    // The chunk holds the TIFF structure alone; libexif reads it behind the APP1 header.
    std::vector<unsigned char> block = {'E', 'x', 'i', 'f', 0, 0};
    block.insert(block.end(), data, data + length);
    return exif_orientation(block.data(), block.size());
  }

 private:
  PngState state_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  png_infop end_ = nullptr;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// --- JPEG decoding ------------------------------------------------------------------------------

struct JpegErrors {
  jpeg_error_mgr manager;  // first: libjpeg sees only this part
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX + 64];
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

[[noreturn]] void jpeg_fail_with(j_common_ptr info, const char* text) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  std::snprintf(errors->message, sizeof errors->message, "%s", text);
  std::longjmp(errors->jump, 1);
}

// libjpeg reports damaged entropy data as warnings and fills the gap with grey; an image that
// cannot be decoded whole is refused instead. Other warnings leave the pixels intact.
void jpeg_message(j_common_ptr info, int level) {
  if (level >= 0) return;
  switch (info->err->msg_code) {
    case JWRN_ARITH_BAD_CODE:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_JPEG_EOF:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
      jpeg_fail(info);
    default:
      return;
  }
}

void jpeg_count_scans(j_common_ptr info) {
  if (!info->is_decompressor) return;
  if (reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMaxJpegScans) {
    jpeg_fail_with(info, "troppe scansioni JPEG");
  }
}

class JpegDecoder {
 public:
  explicit JpegDecoder(std::string_view bytes) : bytes_(bytes) {
    info_.err = jpeg_std_error(&errors_.manager);
    errors_.manager.error_exit = jpeg_fail;
    errors_.manager.emit_message = jpeg_message;
    progress_.progress_monitor = jpeg_count_scans;
  }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;
  ~JpegDecoder() {
    if (created_) jpeg_destroy_decompress(&info_);
  }

  const char* message() const { return errors_.message; }
  std::uint32_t width() const { return info_.image_width; }
  std::uint32_t height() const { return info_.image_height; }
  std::size_t row_size() const {
    return static_cast<std::size_t>(info_.output_width) * static_cast<std::size_t>(info_.output_components);
  }

  // Header up to the first scan, with the side and memory limits in force.
  bool open() {
    if (setjmp(errors_.jump)) return false;
    jpeg_create_decompress(&info_);
    created_ = true;
    info_.mem->max_memory_to_use = static_cast<long>(kMaxDecoderMemory);
    info_.progress = &progress_;
    jpeg_mem_src(&info_, reinterpret_cast<const unsigned char*>(bytes_.data()), static_cast<unsigned long>(bytes_.size()));
    jpeg_save_markers(&info_, JPEG_APP0 + 1, 0xFFFF);
    if (jpeg_read_header(&info_, TRUE) != JPEG_HEADER_OK) jpeg_fail_with(reinterpret_cast<j_common_ptr>(&info_), "nessuna immagine JPEG");
    if (info_.image_width > kMaxSide || info_.image_height > kMaxSide) {
      std::snprintf(errors_.message, sizeof errors_.message, "%u × %u px oltre il lato massimo di %u px",
                    static_cast<unsigned>(info_.image_width), static_cast<unsigned>(info_.image_height),
                    static_cast<unsigned>(kMaxSide));
      return false;
    }
    if (coefficient_memory() > kMaxDecoderMemory) {
      jpeg_fail_with(reinterpret_cast<j_common_ptr>(&info_), "memoria di decodifica oltre 128 MiB");
    }
    jpeg_calc_output_dimensions(&info_);
    return true;
  }

  // The orientation of the first APP1 block that carries EXIF data.
  Result<int> orientation() const {
    for (jpeg_saved_marker_ptr marker = info_.marker_list; marker != nullptr; marker = marker->next) {
      if (marker->marker == JPEG_APP0 + 1 && marker->data_length >= 6 &&
          std::memcmp(marker->data, "Exif\0\0", 6) == 0) {
        return exif_orientation(marker->data, marker->data_length);
      }
    }
    return 1;
  }

  bool decode(unsigned char* row) {
    if (setjmp(errors_.jump)) return false;
    jpeg_start_decompress(&info_);
    JSAMPROW rows[1] = {row};
    while (info_.output_scanline < info_.output_height) {
      if (jpeg_read_scanlines(&info_, rows, 1) != 1) jpeg_fail_with(reinterpret_cast<j_common_ptr>(&info_), "riga JPEG mancante");
    }
    jpeg_finish_decompress(&info_);
    return true;
  }

 private:
  // A progressive or non-interleaved file is buffered whole as DCT coefficients (128 bytes per
  // 8 × 8 block and component) before the first row comes out; a small file can claim a huge one.
  std::uint64_t coefficient_memory() const {
    if (!info_.progressive_mode && info_.comps_in_scan >= info_.num_components) return 0;
    std::uint64_t total = 0;
    for (int c = 0; c < info_.num_components; ++c) {
      const jpeg_component_info& component = info_.comp_info[c];
      auto round_up = [](std::uint64_t value, std::uint64_t step) { return step == 0 ? value : (value + step - 1) / step * step; };
      total += round_up(component.width_in_blocks, component.h_samp_factor) *
               round_up(component.height_in_blocks, component.v_samp_factor) * sizeof(JBLOCK);
    }
    return total;
  }

  std::string_view bytes_;
  jpeg_decompress_struct info_{};
  JpegErrors errors_{};
  jpeg_progress_mgr progress_{};
  bool created_ = false;
};

// Steps 4 to 7 for one decoder type: open under limits, check the pixel count, read the
// orientation, decode everything.
template <class Decoder>
Result<AssetMeta> decode_image(Decoder& decoder, std::string_view bytes, const char* mime) {
  if (!decoder.open()) return Error::message(std::string(kInvalid) + decoder.message());
  const std::uint64_t width = decoder.width();
  const std::uint64_t height = decoder.height();
  if (width == 0 || height == 0 || width * height > kMaxPixels) return Error::message(kResolution);

  std::vector<unsigned char> row;
  int orientation = 1;
  if constexpr (std::is_same_v<Decoder, PngDecoder>) {
    row.resize(decoder.row_capacity());
    if (!decoder.decode(row.data())) return Error::message(std::string(kCorrupt) + decoder.message());
    // A PNG may keep its EXIF block after the image data, so it is read once the decoder passed it.
    VL_ASSIGN_OR_RETURN(orientation, decoder.orientation());
  } else {
    // libjpeg frees the saved markers when decoding finishes, so the tag is read first.
    VL_ASSIGN_OR_RETURN(orientation, decoder.orientation());
    row.resize(decoder.row_size());
    if (!decoder.decode(row.data())) return Error::message(std::string(kCorrupt) + decoder.message());
  }

  AssetMeta meta;
  meta.id = digest(bytes);
  meta.mime = mime;
  meta.width = static_cast<std::uint32_t>(swaps_sides(orientation) ? height : width);
  meta.height = static_cast<std::uint32_t>(swaps_sides(orientation) ? width : height);
  meta.byte_length = bytes.size();
  return meta;
}

}  // namespace

Result<AssetMeta> inspect(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxBytes) return Error::message(kSize);
  switch (sniff(bytes)) {
    case Format::kUnknown:
      return Error::message(kUnknown);
    case Format::kOtherImage:
      return Error::message(kOtherFormat);
    case Format::kPng: {
      VL_RETURN_IF_ERROR(walk_png_chunks(bytes));
      PngDecoder decoder(bytes);
      if (!decoder.created()) return Error::message(std::string(kInvalid) + "memoria esaurita");
      return decode_image(decoder, bytes, kPng);
    }
    case Format::kJpeg: {
      JpegDecoder decoder(bytes);
      return decode_image(decoder, bytes, kJpeg);
    }
  }
  return Error::message(kUnknown);
}

}  // namespace velmora::assets
