// Reading a store file back at start-up: one member whose value is a list of small objects
// ({"a":1,"b":"x"}), 80,000, 160,000 and 320,000 of them (3.4, 6.7 and 13.4 MB written out),
// as the store writes it. Every store call waits behind this read. Doubling the objects should
// double the time; a read that looks over a list again each time one of its objects closes
// quadruples it.
//
// Then refusing a file at the size limit that would be far larger written out: 16 MiB of empty
// objects in one list ({"k":[{},{},…]}), or of empty lists in a list that is not an object
// ([[],[],…]). Each run reads it in a child process of its own, so that the child's peak resident
// size, beside what it was before the read, is the read's alone; the time is the child's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../tests/support/oversized_store_file.hpp"
#include "bench_dir.hpp"
#include "shell/plugins/store.hpp"
#include "shell/plugins/store_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brenzo::plugins::store;

using brenzo::bench::BenchDir;
using brenzo::testing::ChildRun;
using brenzo::testing::filled_text;
using brenzo::testing::run_in_child;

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

void BM_RefuseOversizedFile(benchmark::State& state) {
  const bool object = state.range(0) == 0;
  const std::string text =
      object ? filled_text("{\"k\":[", "{}", "]}", kMaxFileBytes) : filled_text("[", "[]", "]", kMaxFileBytes);
  state.SetLabel(object ? "{\"k\":[{},{},...]}" : "[[],[],...]");
  for (auto _ : state) {
    BenchDir dir;  // the file is moved aside by each read
    const fs::path file = dir.path / "agent-config.json";
    std::ofstream(file, std::ios::binary) << text;
    const ChildRun r = run_in_child([&] {
      std::freopen("/dev/null", "w", stderr);  // the line of the file moved aside, once a run
      auto content = read_store_file(file, kMaxFileBytes);
      return content && content->members.empty();
    });
    if (!r.ok) {
      state.SkipWithError("the child did not refuse the file");
      break;
    }
    state.SetIterationTime(r.seconds);
    state.counters["peak_MiB"] = static_cast<double>(r.peak_rise_kib) / 1024;
  }
  state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_RefuseOversizedFile)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
