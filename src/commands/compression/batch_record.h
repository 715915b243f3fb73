#pragma once
// The image batch's history record: its totals, how it ended (status, counts,
// the first reasons), and each file's entry as the page got it.
#include <string>

#include "commands/compression/batch_outcome.h"
#include "commands/history/history_record.h"

namespace qv {

HistoryRecord batch_history_record(const BatchOutcome& outcome, const std::string& user_id, bool watch_batch,
                                   long long now_ms);

// "batch_<ms>", with a suffix when another batch of this process ended in the same millisecond.
std::string next_batch_id();

}  // namespace qv
