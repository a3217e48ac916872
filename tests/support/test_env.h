#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/connection.h"

namespace vd::test {

// The private MariaDB server of the test run: scripts/test.sh starts it and
// exports VD_TEST_MYSQL_HOST and VD_TEST_MYSQL_PORT.
inline DbSettings TestDbSettings() {
  DbSettings s;
  const char* host = std::getenv("VD_TEST_MYSQL_HOST");
  const char* port = std::getenv("VD_TEST_MYSQL_PORT");
  s.host = host ? host : "127.0.0.1";
  s.port = port ? std::atoi(port) : 3308;
  s.user = "root";
  return s;
}

// A folder below the system temp folder, removed when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& tag) {
    path_ = std::filesystem::temp_directory_path() /
            (tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// Source and build folders, compiled into every test binary.
inline std::filesystem::path SourceDir() { return VD_SOURCE_DIR; }
inline std::filesystem::path BinaryDir() { return VD_BINARY_DIR; }

}  // namespace vd::test
