/*
 * Writes diagnostics to stderr; log_line and log_failure end in log_raw, whose mutex keeps text
 * and newline of concurrent callers together.
 */
#include "core/log.h"

#include <cstdio>
#include <mutex>

namespace qv {
static std::mutex g_log_mu;
void log_raw(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}
void log_line(const std::string& text) { log_raw("[Quorvane] " + text); }
void log_failure(const Status& st, const std::string& what) {
  if (!st) log_line(what + ": " + st.error());
}
}  // namespace qv
