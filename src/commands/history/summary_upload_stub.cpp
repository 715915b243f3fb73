// Until the account service client is built, nothing is uploaded.
#include "commands/history/summary_upload.h"

namespace qv {
Result<json> sync_compression_analytics() { return json{{"synced", 0}}; }
}  // namespace qv
