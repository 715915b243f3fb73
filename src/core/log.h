#pragma once
// Diagnostics go to stderr with the product prefix; never stdout (the tool server owns it).
#include <string>

#include "core/result.h"

namespace qv {
void log_line(const std::string& text);  // writes "[Quorvane] " + text + "\n"
void log_raw(const std::string& text);   // writes text + "\n" as is (lines with their own prefix)
// For a failure that is not passed on: logs "<what>: <error>" when st failed.
void log_failure(const Status& st, const std::string& what);
}  // namespace qv
