#pragma once
// A private folder for one benchmark's files, removed with everything in it afterwards.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace brenzo::bench {

struct BenchDir {
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brenzo-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~BenchDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

}  // namespace brenzo::bench
