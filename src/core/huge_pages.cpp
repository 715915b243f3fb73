/*
 * Maps, advises and releases large anonymous buffers. Addresses are rounded inward to whole pages,
 * and failed advice is ignored because it changes speed or memory use, not results.
 */
#include "core/huge_pages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace qv {

namespace {
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
}

void advise_huge_pages(void* p, std::size_t n) {
  if (!p || n < kHugePageWorthy) return;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  // Start rounds up, end rounds down: 6 MiB starting at 5 MiB advises 6 to 10 MiB.
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (start + n) & ~(kHugePage - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void* map_huge_pages(std::size_t n) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  advise_huge_pages(p, n);
  return p;
}

void release_pages(void* p, std::size_t n) {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (!p) return;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  // Inward again, here because MADV_DONTNEED discards contents: a partly covered page may hold
  // bytes still in use. A range without a whole page releases nothing.
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t last = (start + n) & ~(page - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void return_free_memory() { (void)::malloc_trim(0); }

void unmap_huge_pages(void* p, std::size_t n) {
  if (p) (void)::munmap(p, n);
}

}  // namespace qv
