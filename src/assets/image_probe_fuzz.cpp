// Fuzzes image inspection (PNG, JPEG, the EXIF orientation): any bytes get metadata or a refusal,
// and accepted metadata stays within the limits and names the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "assets/assets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::assets;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto meta = inspect(bytes);
  if (!meta.ok()) return 0;
  const bool sane = meta->byte_length == size && meta->id == digest(bytes) && meta->width >= 1 &&
                    meta->height >= 1 && meta->width <= kMaxSide && meta->height <= kMaxSide &&
                    std::uint64_t{meta->width} * meta->height <= kMaxPixels &&
                    (meta->mime == kPng || meta->mime == kJpeg);
  if (!sane) {
    std::fprintf(stderr, "accepted image with impossible metadata: %s\n", meta->to_json().dump().c_str());
    std::abort();
  }
  return 0;
}
