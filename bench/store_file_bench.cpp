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
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

// kMaxFileBytes of `open item,item,… close`: within the size limit on disk.
std::string filled_text(const std::string& open, const std::string& item, const std::string& close) {
  std::string out = open;
  out.reserve(kMaxFileBytes);
  while (out.size() + 1 + item.size() + close.size() <= kMaxFileBytes) {
    if (out.size() > open.size()) out += ',';
    out += item;
  }
  return out + close;
}

struct ChildRead {
  double seconds = 0;
  long peak_kib = 0;  // the rise of the peak resident size over the read
};

// The read in a child process: its time and how far it raised the child's peak resident size.
bool read_in_child(const fs::path& file, ChildRead& out) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(fds[0]);
    std::freopen("/dev/null", "w", stderr);  // the line of the file moved aside, once a run
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto t0 = std::chrono::steady_clock::now();
    auto content = read_store_file(file, kMaxFileBytes);
    const auto t1 = std::chrono::steady_clock::now();
    ::getrusage(RUSAGE_SELF, &after);
    ChildRead r{std::chrono::duration<double>(t1 - t0).count(), after.ru_maxrss - before.ru_maxrss};
    const bool refused = content && content->members.empty();
    ::_exit(refused && ::write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : 1);
  }
  ::close(fds[1]);
  const bool got = ::read(fds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_RefuseOversizedFile(benchmark::State& state) {
  const bool object = state.range(0) == 0;
  const std::string text = object ? filled_text("{\"k\":[", "{}", "]}") : filled_text("[", "[]", "]");
  state.SetLabel(object ? "{\"k\":[{},{},...]}" : "[[],[],...]");
  for (auto _ : state) {
    BenchDir dir;  // the file is moved aside by each read
    const fs::path file = dir.path / "agent-config.json";
    std::ofstream(file, std::ios::binary) << text;
    ChildRead r;
    if (!read_in_child(file, r)) {
      state.SkipWithError("the child did not refuse the file");
      break;
    }
    state.SetIterationTime(r.seconds);
    state.counters["peak_MiB"] = static_cast<double>(r.peak_kib) / 1024;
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
