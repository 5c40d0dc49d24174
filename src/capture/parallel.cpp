// Screen-sized work cut into a few bands on threads of their own. A screenshot is one process's
// burst of memory-bound work over megabytes (pixel conversion, filtering, compression, Base64);
// spread over a few cores it finishes in a fraction of the time, and bands of consecutive rows
// need no locking: each thread reads its part and writes its own part of the output.
#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "capture/backends.hpp"

namespace brenzo::capture::detail {
namespace {

constexpr unsigned kMaxBands = 4;
constexpr std::size_t kMinBandBytes = std::size_t(1) << 20;  // below this a thread costs more than it saves

}  // namespace

unsigned band_count(std::size_t units, std::size_t bytes) {
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t n = std::min<std::size_t>({kMaxBands, cpus, std::max<std::size_t>(1, bytes / kMinBandBytes), units});
  return static_cast<unsigned>(std::max<std::size_t>(n, 1));
}

std::size_t band_start(std::size_t units, unsigned count, unsigned band) {
  // units * band / count without overflow for any size_t units.
  return units / count * band + units % count * band / count;
}

void run_bands(std::size_t units, unsigned count, const std::function<void(unsigned, std::size_t, std::size_t)>& fn) {
  if (count <= 1) {
    fn(0, 0, units);
    return;
  }
  std::vector<std::jthread> workers;  // joined when this function ends, whatever happens
  workers.reserve(count);
  for (unsigned b = 1; b < count; ++b) {
    const std::size_t first = band_start(units, count, b), end = band_start(units, count, b + 1);
    try {
      workers.emplace_back([&fn, b, first, end] { fn(b, first, end); });
    } catch (const std::system_error&) {
      fn(b, first, end);  // no thread to be had: do the band here
    }
  }
  fn(0, 0, band_start(units, count, 1));
}

}  // namespace brenzo::capture::detail
