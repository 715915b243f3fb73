#pragma once
// What every route does to finish its FileCompressionResult or to give up.
#include <string>

#include "engine/output/output_paths.h"
#include "engine/results/file_compression_result.h"

namespace qv {

// Fills the members every result takes from its file: the name, the original
// size and durationMs, counted until now (so call it last).
FileCompressionResult stamped_result(const FileContext& ctx, FileCompressionResult r);

// A failed route must not leave a partial file for the general route to build on:
// the work file stays, emptied, for the next way of handling the file.
void discard_partial_work(const OutputPaths& paths);

}  // namespace qv
