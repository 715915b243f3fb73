#pragma once
// Upload of unsent batch summaries to the account service.
#include "core/json.h"
#include "core/result.h"

namespace qv {
// Answers {"synced": number sent}.
Result<json> sync_compression_analytics();
}  // namespace qv
