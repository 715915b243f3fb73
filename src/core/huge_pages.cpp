#include "core/huge_pages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace qv {

namespace {
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// malloc raises its mapping threshold to the size of each large block freed, after which
// blocks of that size come from the heap and stay resident once freed: an encoder's output
// let go before the next attempt would still count towards the worker's peak. A fixed
// threshold keeps large blocks mapped of their own, given back when freed.
[[maybe_unused]] const bool kLargeBlocksMapped = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHugePageWorthy)) == 1;
}  // namespace

void advise_huge_pages(void* p, std::size_t n) {
  if (!p || n < kHugePageWorthy) return;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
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
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t last = (start + n) & ~(page - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void unmap_huge_pages(void* p, std::size_t n) {
  if (p) (void)::munmap(p, n);
}

}  // namespace qv
