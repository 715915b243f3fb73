#pragma once
// The batch's workers: image and PDF jobs on a pool of threads of the batch's own,
// sized by its largest file and started largest work first within the memory
// budget, and beside them one task that runs the videos one after another.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/result.h"

namespace qv {

struct BatchShared;

inline constexpr std::uint64_t LARGE_FILE_ONE_THREAD_BYTES = 104857600;
inline constexpr std::uint64_t LARGE_FILE_TWO_THREADS_BYTES = 31457280;
inline constexpr unsigned MAX_POOL_THREADS = 8;

// Worker threads for the image jobs' input lengths (none: unreadable).
unsigned pool_size_for(const std::vector<std::optional<std::uint64_t>>& lengths, unsigned hardware_threads);
// Palette quantiser (OpenMP) threads of each of `workers` workers: max(1, cores / workers), so
// a full pool keeps to the machine's cores (4 when they are not known).
int quantiser_threads_for(unsigned cores, unsigned workers);

// Starts the pool and the video task; an error when the threads cannot be made. Each job
// sends its answer on the batch's channel, which closes when both have ended.
Status start_pool(const std::shared_ptr<BatchShared>& shared);
// The batch's one image job on the calling thread, a quantiser thread of its own.
void run_single_image_job(BatchShared& shared);

}  // namespace qv
