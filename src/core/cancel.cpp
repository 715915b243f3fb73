/*
 * Holds the two process-wide registries, each built on first use.
 */
#include "core/cancel.h"

namespace qv {
CancelRegistry& image_batches() {
  static CancelRegistry r;
  return r;
}
CancelRegistry& video_jobs() {
  static CancelRegistry r;
  return r;
}
}  // namespace qv
