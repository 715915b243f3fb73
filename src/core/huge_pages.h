#pragma once
// Large buffers that are filled at once (whole files, decoded pixels, encoded output) are
// backed by huge pages where the kernel offers them: a 2 MiB page takes one page fault
// where 4 KiB pages take 512, and on virtual machines each fault is dear. Best effort:
// without transparent huge pages nothing changes.
#include <cstddef>

namespace qv {

// From this size on, a buffer is worth the advice.
inline constexpr std::size_t kHugePageWorthy = std::size_t{4} << 20;

// Advises the whole 2 MiB pages inside [p, p + n) (memory of ours, mapped anonymously).
void advise_huge_pages(void* p, std::size_t n);

// Anonymous memory of n bytes, so advised; nullptr when none can be mapped.
void* map_huge_pages(std::size_t n);
void unmap_huge_pages(void* p, std::size_t n);

// Gives back the whole pages inside [p, p + n) of such a mapping while it stays mapped: a buffer
// read once from front to back need not hold what has been read. They read as zeros afterwards.
void release_pages(void* p, std::size_t n);

// Gives malloc's free pages back to the system. malloc raises its mapping threshold to the
// size of each large block it frees, after which blocks of that size come from its heap and
// stay resident once freed; where a large block is let go so that the next one fits beside
// the rest, this makes its pages really go.
void return_free_memory();

}  // namespace qv
