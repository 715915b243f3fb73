#pragma once
// The history records of watched files. Each watched file is a batch of its own,
// and each batch rewrites (and flushes) the whole history file, so a burst of new
// files would wait for the disk once per file. Here one writer thread writes what
// has queued, in one go, at most every WATCH_HISTORY_WRITE_GAP_MS: the first
// record of a burst at once, the rest together, and no engine thread waits.
#include <chrono>

#include "core/json.h"

namespace qv {

inline constexpr int WATCH_HISTORY_WRITE_GAP_MS = 250;

void queue_watch_history(json record);
// Writes what is queued now and waits until it is written, up to `limit`; false
// when time ran out first.
bool flush_watch_history(std::chrono::milliseconds limit);

}  // namespace qv
