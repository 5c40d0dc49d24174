// The bridge's native side for hostile sizes: reading a 1 MB message of 100,000 keys into a
// call and writing the answer that gives the same value back (as plugin:store|get does),
// the 256-level refusal of a 100,000-deep message, and the address rule on a 1 MB address.
// For comparison, the object type the bridge used before (a vector scanned on every insert)
// reading the same shape at 5,000 and 20,000 keys: its cost grows with the square of the width.
#include <benchmark/benchmark.h>

#include <string>

#include "bridge/intake.hpp"
#include "shell/address_rule.hpp"

namespace {

using brenzo::bridge::Json;

// {"cmd":"plugin:store|set","args":{"rid":1,"key":"settings","value":{"k0":0,"k1":1,…}}}
std::string wide_message(size_t keys) {
  std::string s = R"({"cmd":"plugin:store|set","args":{"rid":1,"key":"settings","value":{)";
  for (size_t i = 0; i < keys; ++i) {
    if (i) s += ',';
    s += "\"k" + std::to_string(i) + "\":" + std::to_string(i % 10);
  }
  return s + "}}}";
}

void BM_ReadAndAnswerWideMessage(benchmark::State& state) {
  const std::string text = wide_message(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto call = brenzo::bridge::read_message(text);
    // The answer's text, as the bridge writes it around the value's own text.
    std::string answer = "{\"ok\":[" + call->args["value"].dump(-1, ' ', false, Json::error_handler_t::replace) + ",true]}";
    benchmark::DoNotOptimize(answer.data());
  }
  state.counters["message_MB"] = static_cast<double>(text.size()) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadAndAnswerWideMessage)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ReadOnlyWideMessage(benchmark::State& state) {
  const std::string text = wide_message(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(brenzo::bridge::read_message(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadOnlyWideMessage)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_OldObjectTypeWideMessage(benchmark::State& state) {
  const std::string text = wide_message(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OldObjectTypeWideMessage)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_RefuseDeepMessage(benchmark::State& state) {
  const std::string text = R"({"cmd":"x","args":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  for (auto _ : state) benchmark::DoNotOptimize(brenzo::bridge::read_message(text));
}
BENCHMARK(BM_RefuseDeepMessage)->Unit(benchmark::kMicrosecond);

void BM_AddressRuleOneMegabyte(benchmark::State& state) {
  const std::string accepted = "https://releases.example.com/" + std::string(1 << 20, 'a');
  const std::string refused = "file://" + std::string(1 << 20, 'a');
  for (auto _ : state) {
    benchmark::DoNotOptimize(brenzo::shell::openable_address(accepted));
    benchmark::DoNotOptimize(brenzo::shell::openable_address(refused));
  }
}
BENCHMARK(BM_AddressRuleOneMegabyte)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
