#pragma once
// What every route does to finish its FileCompressionResult or to give up.
#include <string>

#include "engine/output/output_paths.h"
#include "engine/results/file_compression_result.h"

namespace qv {

// Fills the members every result takes from its file: the name, the original
// size and durationMs, counted until now (so call it last).
FileCompressionResult stamped_result(const FileContext& ctx, FileCompressionResult r);

// Copies the source's times onto a delivered file when the options ask for it;
// a failure leaves the times as they are and is logged.
void keep_file_times(const FileContext& ctx, const std::string& delivered);

// A failed route must not leave a partial file for the general route's outcome to
// report or leave behind; a placeholder the naming step reserved stays, emptied.
void discard_partial_work(const OutputPaths& paths);

}  // namespace qv
