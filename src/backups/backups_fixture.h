// Test fixtures for the backup service on real archives: a temporary directory with a version-4
// archive holding the standard notebook (plain or encrypted), a service on a private directory
// inside it, and helpers to run backups synchronously and read files.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/password.h"
#include "backups/copies.h"
#include "backups/service.h"
#include "core/sha256.h"
#include "incremental/incremental_fixture.h"

namespace velmora::backups::testing {

using incremental::testing::TempDir;

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline bool exists(const std::string& path) {
  struct stat meta {};
  return ::lstat(path.c_str(), &meta) == 0;
}

// Names in `dir`, sorted.
inline std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Overwrites one byte at `offset` with its complement, keeping the modification time, the way a
// failing medium changes a file without anyone touching it.
inline void damage_keeping_time(const std::string& path, std::size_t offset) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekg(static_cast<std::streamoff>(offset));
  char byte = 0;
  file.get(byte);
  file.seekp(static_cast<std::streamoff>(offset));
  file.put(static_cast<char>(~byte));
  file.close();
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

inline archive::SharedPassword password(const char* text) {
  auto made = archive::Password::make(text);
  EXPECT_TRUE(made.ok());
  return made.ok() ? *made : nullptr;
}

// One archive and one service in a fresh directory.
class BackupFixture {
 public:
  // `incremental`: the archive is upgraded to version 5, as the application opens it.
  explicit BackupFixture(archive::SharedPassword key = nullptr, Service::Copier copier = nullptr,
                         bool incremental = false)
      : key_(std::move(key)) {
    incremental::testing::write_snapshot_archive(archive_path(), incremental::testing::standard_notebook(), key_.get());
    if (incremental) {
      const auto opened = incremental::testing::open_archive(archive_path(), key_.get());
      EXPECT_TRUE(opened.ok()) << opened.error().text();
    }
    service_.emplace(private_path(), nullptr, std::move(copier));
  }
  ~BackupFixture() {
    if (service_) service_->wait_idle();
  }

  std::string private_path() const { return dir_.file("data"); }
  std::string archive_path() const { return dir_.file("quaderno.velmoranotes"); }
  std::string catalog_path() const { return private_path() + "/backup-state-v1.json"; }
  const TempDir& dir() const { return dir_; }
  Service& service() { return *service_; }
  const archive::SharedPassword& key() const { return key_; }

  Source source() const { return Source{archive_path(), "archive-one", key_, std::nullopt}; }

  // The origin of the archive, created on first use.
  Origin origin() {
    auto found = service_->origin(source());
    EXPECT_TRUE(found.ok()) << found.error().text();
    return found.ok() ? *found : Origin{};
  }

  // One run on this thread, started at `started`.
  Status run(std::int64_t started = 1'000) {
    const std::string id = origin().id;
    return service_->run(source(), id, started);
  }

  // A service restarted on the same private directory (the previous one is dropped first, which
  // releases the catalog lock).
  void restart(Service::Copier copier = nullptr) {
    service_->wait_idle();
    service_.reset();
    service_.emplace(private_path(), nullptr, std::move(copier));
    // A finished run thread may hold the old state (and its lock) a moment longer.
    for (int attempt = 0; attempt < 200 && !service_->initialize().ok(); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void set_settings(std::int64_t retention, bool cleanup) {
    Settings settings;
    settings.retention = retention;
    settings.cleanup = cleanup;
    const Status configured = service_->configure(source(), settings);
    ASSERT_TRUE(configured.ok()) << configured.error().text();
  }

 private:
  TempDir dir_;
  archive::SharedPassword key_;
  std::optional<Service> service_;
};

}  // namespace velmora::backups::testing
