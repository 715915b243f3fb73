#pragma once
// What a batch expects of a file before it runs it: the memory its worker holds at
// the peak (the pool admits jobs within its memory budget) and its CPU work (the
// pool starts the largest first, so no long file is left to run alone at the end).
#include <cstdint>
#include <string>

#include "engine/compression_options.h"

namespace qv {

struct JobEstimate {
  std::uint64_t memory_bytes = 0;
  double work = 0;  // nanoseconds of one core, roughly
};

// From the file's length and its header's pixel size (read from the start of the
// file only), the output format and resize the options ask for.
JobEstimate estimate_job(const std::string& input_path, const CompressionOptions& options);

}  // namespace qv
