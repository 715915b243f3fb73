#pragma once
// Diagnostics go to stderr with the product prefix; never stdout (the tool server owns it).
#include <string>

namespace qv {
void log_line(const std::string& text);  // writes "[Quorvane] " + text + "\n"
void log_raw(const std::string& text);   // writes text + "\n" as is (lines with their own prefix)
}  // namespace qv
