// Reading a store file back at start-up: one member whose value is a list of small objects
// ({"a":1,"b":"x"}), 80,000, 160,000 and 320,000 of them (3.4, 6.7 and 13.4 MB written out),
// as the store writes it. Every store call waits behind this read. Doubling the objects should
// double the time; a read that looks over a list again each time one of its objects closes
// quadruples it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_dir.hpp"
#include "shell/plugins/store.hpp"
#include "shell/plugins/store_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brenzo::plugins::store;

using brenzo::bench::BenchDir;

// The file as a store saves it after the page's set.
fs::path write_list_file(const BenchDir& dir, std::size_t objects) {
  Json list = Json::array();
  for (std::size_t i = 0; i < objects; ++i) list.push_back({{"a", 1}, {"b", "x"}});
  StoreCollection stores(dir.path);
  auto opened = stores.load("agent-config.json");
  if (!opened || !opened->second->set("list", std::move(list)) || !opened->second->save()) {
    std::fprintf(stderr, "cannot write the store file\n");
    std::abort();
  }
  return dir.path / "agent-config.json";
}

void BM_ReadStoreFile(benchmark::State& state) {
  const auto objects = static_cast<std::size_t>(state.range(0));
  BenchDir dir;
  const fs::path file = write_list_file(dir, objects);
  for (auto _ : state) {
    auto content = read_store_file(file, kMaxFileBytes);
    if (!content || content->members.size() != 1) {
      state.SkipWithError("the file was not read back");
      break;
    }
    benchmark::DoNotOptimize(content->bytes);
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
}
BENCHMARK(BM_ReadStoreFile)->Arg(80000)->Arg(160000)->Arg(320000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
