#pragma once
// Helpers for the durable queue's tests: a private directory, numbered records, the files.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "state/sqlite_queue.hpp"

namespace brenzo::state::queue_test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "brenzo-queue-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

inline ActivityEvent numbered(int i) {
  ActivityEvent e;
  e.event_type = "app_usage";
  e.app_name = "App " + std::to_string(i);
  e.window_title = "Window " + std::to_string(i);
  e.duration_seconds = 10;
  e.timestamp = "2026-12-13T10:00:00Z#" + std::to_string(i);
  return e;
}

inline std::unique_ptr<ActivityQueue> open_at(const TempDir& d) {
  auto q = open_sqlite_queue(d.str() + "/" + kQueueFileName);
  if (!q) throw std::runtime_error("open failed: " + q.error());
  return std::move(*q);
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace brenzo::state::queue_test
