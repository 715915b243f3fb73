#pragma once
// Read-only views of the history for the page: the flat list of file records,
// the statistics over all and today's records, and the batch records themselves.
// A video that a batch ran is recorded twice (its own "batch-vid-" record and the
// batch's): all three leave its own record out, so each file counts once.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/command.h"
#include "core/json.h"

namespace qv {

// A batch passes when its userId is absent, not a text, the given id, the
// machine id or "anonymous".
bool batch_belongs_to_user(const json& batch, const std::string& user_id, const std::string& machine_id);

// Each file item of the chosen batches, with the batch's batchId, userId,
// timestamp, synced and offline set into it.
json compression_history(const std::vector<json>& batches, const std::optional<std::string>& user_id,
                         const std::string& machine_id);
// {today, total}: files, originalSize, compressedSize, savedSize, savedPercent
// over `records`; today holds those stamped at or after `day_start_ms`.
json compression_stats(const json& records, std::uint64_t day_start_ms);
// The same over the chosen batches' file records, without building them.
json compression_stats(const std::vector<json>& batches, const std::optional<std::string>& user_id,
                       const std::string& machine_id, std::uint64_t day_start_ms);
// The batches that have files, as stored.
json batch_compression_history(const std::vector<json>& batches, const std::optional<std::string>& user_id,
                               const std::string& machine_id);

// The earliest instant of the local date that `at_ms` falls on, in ms since the
// epoch (0 before it). A zone that skips midnight starts the day at the jump.
std::uint64_t start_of_local_day_ms(long long at_ms);
std::uint64_t start_of_local_day_ms();

namespace cmd {
CommandOutcome get_compression_history(const CommandRequest&);
CommandOutcome get_compression_stats(const CommandRequest&);
CommandOutcome get_batch_compression_history(const CommandRequest&);
}  // namespace cmd

}  // namespace qv
