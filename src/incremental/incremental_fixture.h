// Test fixtures for incremental archives: a temporary directory, builders for notebooks that read
// like the data, and a real version-5 archive made the way users get one (a version-4 archive
// written from a workspace document, then upgraded on open).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "archive/files.h"
#include "archive/projection.h"
#include "archive/schema.h"
#include "archive/sqlite.h"
#include "core/canonical_json.h"
#include "core/sha256.h"
#include "core/unique.h"
#include "incremental/checkpoint.h"
#include "incremental/metadata.h"
#include "incremental/notebook_builders.h"
#include "incremental/session.h"

namespace velmora::incremental::testing {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string file_digest(const std::string& path) { return sha256_hex(read_file(path)); }

// --- Archives ------------------------------------------------------------------------------------

// Writes a version-4 archive holding `document` (and the fixture image), as the archive store
// creates one.
inline void write_snapshot_archive(const std::string& path, const Json& document,
                                   const archive::Password* password = nullptr) {
  const Status made = make_snapshot_archive(path, document, password);
  ASSERT_TRUE(made.ok()) << made.error().text();
}

}  // namespace velmora::incremental::testing
