// Memory for pixel buffers (see PixelAllocator). A screenshot passes through several buffers of
// megabytes each; on a virtual machine every first touch of a 4 KiB page is an expensive trap, so
// the large ones are mapped on 2 MiB boundaries and offered to the kernel for transparent huge
// pages. Small buffers (icons, tests, pixelated thumbnails) stay with malloc.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "capture/backends.hpp"

namespace brenzo::capture::detail {
namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr std::size_t kMapThreshold = std::size_t(1) << 20;

std::size_t mapped_length(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

}  // namespace

void* allocate_pixels(std::size_t bytes) {
  if (bytes < kMapThreshold) {
    void* p = std::malloc(bytes ? bytes : 1);
    if (!p) throw std::bad_alloc();
    return p;
  }
  if (bytes > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
  const std::size_t len = mapped_length(bytes);
  // Map one huge page more than needed and cut the unaligned ends away.
  void* raw = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t(kHugePage) - 1);
  const std::size_t head = aligned - start;
  if (head) ::munmap(raw, head);
  if (kHugePage - head) ::munmap(reinterpret_cast<void*>(aligned + len), kHugePage - head);
  // Only advice: without huge pages the buffer still works, page by page.
  ::madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void free_pixels(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  if (bytes < kMapThreshold) {
    std::free(p);
    return;
  }
  ::munmap(p, mapped_length(bytes));
}

void prefault(void* p, std::size_t bytes) noexcept {
#ifdef MADV_POPULATE_WRITE
  constexpr std::uintptr_t kPage = 4096;
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kPage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace brenzo::capture::detail
