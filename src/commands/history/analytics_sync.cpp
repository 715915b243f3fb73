/*
 * Ignores the request and runs the upload pass against the configured account service.
 */
#include "commands/history/analytics_sync.h"

#include "services/summary_upload.h"

namespace qv::cmd {
CommandOutcome sync_compression_analytics(const CommandRequest&) {
  return qv::sync_compression_analytics(configured_account_service());
}
}  // namespace qv::cmd
