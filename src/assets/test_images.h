// Small real images for the asset tests, made in memory with the libpng and libjpeg encoders,
// plus the byte surgery the refusal cases need (chunks added, cut or appended; header fields
// rewritten). Test code only.
#pragma once

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace velmora::assets::test_images {

// Png().size(33, 17).color(PNG_COLOR_TYPE_RGBA, 16).interlace().bytes()
struct Png {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  int color_type = PNG_COLOR_TYPE_GRAY;
  int bit_depth = 8;
  bool interlaced = false;
  std::string exif;  // an "eXIf" chunk's TIFF data, written before the image data when not empty

  Png& size(std::uint32_t w, std::uint32_t h) { width = w; height = h; return *this; }
  Png& color(int type, int depth) { color_type = type; bit_depth = depth; return *this; }
  Png& depth(int bits) { bit_depth = bits; return *this; }
  Png& interlace() { interlaced = true; return *this; }
  Png& with_exif(std::string tiff) { exif = std::move(tiff); return *this; }
  std::string bytes() const;
};

inline void png_abort(png_structp, png_const_charp message) {
  std::fprintf(stderr, "test PNG encoder: %s\n", message);
  std::abort();
}

inline void png_append(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// A valid PNG with a simple gradient.
inline std::string Png::bytes() const {
  const Png& shape = *this;
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_abort, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_append, nullptr);
  png_set_IHDR(png, info, shape.width, shape.height, shape.bit_depth, shape.color_type,
               shape.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // A palette image needs its palette, one entry for every index the gradient can reach.
  std::vector<png_color> palette;
  if (shape.color_type == PNG_COLOR_TYPE_PALETTE) {
    palette.resize(std::size_t{1} << std::min(shape.bit_depth, 8));
    for (std::size_t i = 0; i < palette.size(); ++i) {
      const auto level = static_cast<png_byte>(i);
      palette[i] = png_color{level, static_cast<png_byte>(255 - level), level};
    }
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  }
  if (!shape.exif.empty()) {
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(shape.exif.size()),
                   reinterpret_cast<png_bytep>(const_cast<char*>(shape.exif.data())));
  }
  png_write_info(png, info);
  const int passes = png_set_interlace_handling(png);
  std::vector<unsigned char> row(png_get_rowbytes(png, info));
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < shape.height; ++y) {
      for (std::size_t x = 0; x < row.size(); ++x) row[x] = static_cast<unsigned char>((x * 7 + y * 3) & 0xff);
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

inline std::uint32_t crc32(const std::string& bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> entries{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
      entries[n] = c;
    }
    return entries;
  }();
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char byte : bytes) crc = table[(crc ^ byte) & 0xffu] ^ (crc >> 8);
  return crc ^ 0xffffffffu;
}

inline std::string big_endian_32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// One PNG chunk with its length and CRC.
inline std::string chunk(const std::string& type, const std::string& data) {
  return big_endian_32(static_cast<std::uint32_t>(data.size())) + type + data + big_endian_32(crc32(type + data));
}

// Offset of the first chunk of `type` (its length field), or npos.
inline std::size_t find_chunk(const std::string& png, const std::string& type) {
  std::size_t offset = 8;
  while (offset + 8 <= png.size()) {
    const std::uint32_t length = (static_cast<unsigned char>(png[offset]) << 24) |
                                 (static_cast<unsigned char>(png[offset + 1]) << 16) |
                                 (static_cast<unsigned char>(png[offset + 2]) << 8) |
                                 static_cast<unsigned char>(png[offset + 3]);
    if (png.compare(offset + 4, 4, type) == 0) return offset;
    offset += std::size_t{length} + 12;
  }
  return std::string::npos;
}

// `png` with `inserted` placed just before its first chunk of `type`.
inline std::string insert_before(const std::string& png, const std::string& type, const std::string& inserted) {
  std::string out = png;
  out.insert(find_chunk(png, type), inserted);
  return out;
}

// Jpeg().size(40, 30).grey().progressive().bytes()
struct Jpeg {
  std::uint32_t width = 8;
  std::uint32_t height = 8;
  int components = 3;  // 1 grey, 3 RGB (stored as YCbCr), anything else stored as it is
  bool progressive_scans = false;
  std::string app1;  // the data of an APP1 marker ("Exif\0\0" + TIFF) when not empty

  Jpeg& size(std::uint32_t w, std::uint32_t h) { width = w; height = h; return *this; }
  Jpeg& grey() { components = 1; return *this; }
  Jpeg& channels(int count) { components = count; return *this; }
  Jpeg& progressive() { progressive_scans = true; return *this; }
  Jpeg& with_app1(std::string data) { app1 = std::move(data); return *this; }
  // A valid but extreme progression: every AC coefficient of every component in a scan of its
  // own, sent in `passes` successive-approximation steps (63 scans per component and pass).
  Jpeg& one_coefficient_per_scan(int passes) { coefficient_passes = passes; return *this; }
  int coefficient_passes = 0;
  std::string bytes() const;
};

// A valid JPEG with a noisy gradient (so that scan data outweighs the headers).
inline std::string Jpeg::bytes() const {
  const Jpeg& shape = *this;
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);  // the standard handler ends the test program on error
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = shape.width;
  info.image_height = shape.height;
  info.input_components = shape.components;
  info.in_color_space = shape.components == 1 ? JCS_GRAYSCALE : shape.components == 3 ? JCS_RGB : JCS_UNKNOWN;
  jpeg_set_defaults(&info);
  if (info.in_color_space == JCS_UNKNOWN) jpeg_set_colorspace(&info, JCS_UNKNOWN);
  jpeg_set_quality(&info, 75, TRUE);
  if (shape.progressive_scans) jpeg_simple_progression(&info);
  std::vector<jpeg_scan_info> script;
  if (shape.coefficient_passes > 0) {
    const int count = info.num_components;
    for (int pass = 0; pass < shape.coefficient_passes; ++pass) {
      const int al = shape.coefficient_passes - 1 - pass;   // bits still held back after this pass
      const int ah = pass == 0 ? 0 : al + 1;              // bits sent before it
      for (int first = 0; first < count; first += MAX_COMPS_IN_SCAN) {
        jpeg_scan_info dc{};
        dc.comps_in_scan = std::min(MAX_COMPS_IN_SCAN, count - first);
        for (int i = 0; i < dc.comps_in_scan; ++i) dc.component_index[i] = first + i;
        dc.Ah = ah;
        dc.Al = al;
        script.push_back(dc);
      }
      for (int c = 0; c < count; ++c) {
        for (int k = 1; k < 64; ++k) {
          jpeg_scan_info ac{};
          ac.comps_in_scan = 1;
          ac.component_index[0] = c;
          ac.Ss = ac.Se = k;
          ac.Ah = ah;
          ac.Al = al;
          script.push_back(ac);
        }
      }
    }
    info.scan_info = script.data();
    info.num_scans = static_cast<int>(script.size());
  }
  jpeg_start_compress(&info, TRUE);
  if (!shape.app1.empty()) {
    jpeg_write_marker(&info, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(shape.app1.data()),
                      static_cast<unsigned int>(shape.app1.size()));
  }
  std::vector<unsigned char> row(static_cast<std::size_t>(shape.width) * shape.components);
  while (info.next_scanline < info.image_height) {
    for (std::size_t x = 0; x < row.size(); ++x) {
      row[x] = static_cast<unsigned char>((x + info.next_scanline + (x * 2654435761u >> 13) % 61) & 0xff);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

// `jpeg` with the frame header (SOF0 to SOF2) claiming width × height.
inline std::string claim_size(std::string jpeg, std::uint16_t width, std::uint16_t height) {
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
    if (static_cast<unsigned char>(jpeg[i]) == 0xff && marker >= 0xc0 && marker <= 0xc2) {
      jpeg[i + 5] = static_cast<char>(height >> 8);
      jpeg[i + 6] = static_cast<char>(height);
      jpeg[i + 7] = static_cast<char>(width >> 8);
      jpeg[i + 8] = static_cast<char>(width);
      return jpeg;
    }
  }
  std::abort();
}

// TIFF data with one IFD0 entry: Orientation (0x0112, SHORT) = `value`.
inline std::string tiff_orientation(std::uint16_t value, bool big_endian) {
  auto u16 = [&](std::uint16_t v) {
    return big_endian ? std::string{static_cast<char>(v >> 8), static_cast<char>(v)}
                      : std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
  };
  auto u32 = [&](std::uint32_t v) {
    return big_endian ? u16(static_cast<std::uint16_t>(v >> 16)) + u16(static_cast<std::uint16_t>(v))
                      : u16(static_cast<std::uint16_t>(v)) + u16(static_cast<std::uint16_t>(v >> 16));
  };
  return std::string(big_endian ? "MM" : "II") + u16(42) + u32(8) + u16(1) + u16(0x0112) + u16(3) + u32(1) +
         u16(value) + u16(0) + u32(0);
}

inline std::string exif_app1(std::uint16_t orientation, bool big_endian = true) {
  return std::string("Exif\0\0", 6) + tiff_orientation(orientation, big_endian);
}

}  // namespace velmora::assets::test_images
