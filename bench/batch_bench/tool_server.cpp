/*
 * Makes one compress_media call in a fresh server, reading its resident memory after the handshake
 * and its peak after the answer, both while the process still lives.
 */
#include "tool_server.h"

namespace batch_bench {

ServerPeak server_peak(const fs::path& program, const fs::path& home, json arguments) {
  ServerPeak s;
  ToolServer server(program, home);
  if (!server.send_initialize() || server.answer_line(10).find("\"result\"") == std::string::npos) return s;
  s.before_kib = status_kib("VmRSS", server.pid());
  const json call = {{"jsonrpc", "2.0"},
                     {"id", 2},
                     {"method", "tools/call"},
                     {"params", {{"name", "compress_media"}, {"arguments", std::move(arguments)}}}};
  if (server.send(call.dump() + "\n")) {
    s.answer = server.answer_line(600);
    // VmHWM is the kernel's high-water mark for the process, so start-up counts towards it too.
    s.peak_kib = status_kib("VmHWM", server.pid());
    s.ok = s.answer.find("\"result\"") != std::string::npos && s.peak_kib > 0;
  }
  return s;
}

}  // namespace batch_bench
