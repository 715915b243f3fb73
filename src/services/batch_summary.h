#pragma once
// The summary of one batch that the account service gets: a flat record of the batch (totals,
// counts, output types, status, reasons, rating, machine), never its file list.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace qv {

struct SummaryContext {
  std::string machine_id;
  std::string machine_name;
  std::optional<std::string> user_id;  // the signed-in user's, when known
  std::uint64_t now_ms = 0;            // for a batch without a usable timestamp
  json os_info;                        // for a batch without osInfo
};

// The BatchSummary of one history entry (keys in byte order).
json batch_summary(const json& batch, const SummaryContext& context);

}  // namespace qv
