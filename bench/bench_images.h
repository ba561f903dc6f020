// Images for generated notebooks: real PNG files encoded by libpng, the library the asset unit
// decodes with. Their pixels are noise, which barely compresses, so a 256 × 256 RGB image weighs
// about 200 KB, the size of a typical pasted screenshot; each seed gives different bytes and so a
// different content hash.
//
// Thread rules: free function, no shared state.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"

namespace velmora::bench {

// A complete PNG of `width` × `height` RGB pixels of noise drawn from `seed`.
// Error: "Codifica PNG fallita: {}" with libpng's message.
Result<std::string> noisy_png(std::uint32_t width, std::uint32_t height, std::uint64_t seed);

}  // namespace velmora::bench
