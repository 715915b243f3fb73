#include "mcp/server.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "core/fs.h"
#include "core/log.h"
#include "core/process_slot.h"
#include "core/runtime.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "core/version.h"
#include "core/work_files.h"
#include "engine/output/delivery.h"
#include "engine/video/transcode.h"
#include "mcp/catalogue.h"
#include "mcp/json_reader.h"
#include "mcp/tools.h"

namespace qv {

namespace mcp {

namespace {

constexpr int JSONRPC_PARSE_ERROR = -32700;
constexpr int JSONRPC_INVALID_REQUEST = -32600;
constexpr int JSONRPC_METHOD_NOT_FOUND = -32601;

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string reply(const json* id, const json* result, const json* error) {
  json r = {{"jsonrpc", "2.0"}, {"id", id ? *id : json(nullptr)}};
  if (error) r["error"] = *error;
  else r["result"] = result ? *result : json(nullptr);
  return dump(r);
}

json error_object(int code, const std::string& message) { return json{{"code", code}, {"message", message}}; }

}  // namespace

std::optional<std::string> handle_message(std::string_view line) {
  auto parsed = read_json_value(line);
  if (!parsed) {
    json err = error_object(JSONRPC_PARSE_ERROR, "Parse error: " + parsed.error());
    return reply(nullptr, nullptr, &err);
  }
  const json& msg = *parsed;
  if (!msg.is_object()) {
    // Batches and bare values are not requests; answer so a client never waits.
    json err = error_object(JSONRPC_INVALID_REQUEST, "Invalid Request");
    return reply(nullptr, nullptr, &err);
  }
  const json* id = nullptr;
  if (auto it = msg.find("id"); it != msg.end()) id = &*it;
  std::string method;
  if (auto it = msg.find("method"); it != msg.end() && it->is_string()) method = it->get<std::string>();
  json params = nullptr;
  if (auto it = msg.find("params"); it != msg.end()) params = *it;

  std::optional<json> result;
  if (method == "initialize") {
    result = json{{"protocolVersion", "2024-11-05"},
                  {"capabilities", {{"tools", json::object()}}},
                  {"serverInfo", {{"name", "quorvane-mcp"}, {"version", kAppVersion}}}};
  } else if (method == "notifications/initialized") {
    return std::nullopt;
  } else if (method == "ping") {
    result = json::object();
  } else if (method == "tools/list") {
    result = json{{"tools", mcp_tool_definitions()}};
  } else if (method == "tools/call") {
    std::string name;
    json arguments = nullptr;
    if (params.is_object()) {
      if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
      if (auto it = params.find("arguments"); it != params.end()) arguments = *it;
    }
    Result<json> out = execute_mcp_tool_call(name, arguments);
    json item;
    json r;
    if (out) {
      item = {{"type", "text"}, {"text", out->dump(2, ' ', false, json::error_handler_t::replace)}};
      r = {{"content", json::array({item})}};
    } else {
      item = {{"type", "text"}, {"text", "Error: " + out.error()}};
      r = {{"content", json::array({item})}, {"isError", true}};
    }
    result = std::move(r);
  } else {
    if (!id) return std::nullopt;
    json err = error_object(JSONRPC_METHOD_NOT_FOUND, "Method not found: " + shortened_for_message(method));
    return reply(id, nullptr, &err);
  }
  // Notifications (no id member) are never answered.
  if (!id) return std::nullopt;
  return reply(id, &*result, nullptr);
}

void mcp_serve_stdio(std::FILE* in, std::FILE* out) {
  static std::mutex out_mu;
  char* buf = nullptr;
  size_t cap = 0;
  for (;;) {
    ssize_t n = ::getline(&buf, &cap, in);
    if (n <= 0) break;
    std::string_view line(buf, static_cast<size_t>(n));
    if (!is_valid_utf8(std::string(line))) break;
    if (!line.empty() && line.back() == '\n') {
      line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    std::string_view text = trim_unicode_space(line);
    if (text.empty()) continue;
    auto r = handle_message(text);
    if (!r) continue;
    std::lock_guard<std::mutex> lock(out_mu);
    std::fwrite(r->data(), 1, r->size(), out);
    std::fputc('\n', out);
    std::fflush(out);
  }
  std::free(buf);
  // The end of input ends the server: nothing of ours stays in the temporary folder.
  remove_private_temp_dir();
  remove_own_work_files();
}

}  // namespace mcp

namespace {

// SIGTERM, SIGINT or SIGHUP: no output takes its name any more, FFmpeg ends, and this
// process's work files and temporary folder go before the signal ends the process.
void end_on_stop_signal(sigset_t stops) {
  pthread_setname_np(pthread_self(), "qv-mcp-signals");
  int sig = 0;
  while (::sigwait(&stops, &sig) != 0) {}
  stop_deliveries();
  cancel_video_compression();
  ffmpeg_process_slot().kill();
  kill_all_process_groups();
  remove_own_work_files();
  remove_private_temp_dir();
  std::fflush(stderr);
  // Ended by the signal, as the client asked.
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace

void run_mcp_server() {
  // A client that goes away must not end us with a signal; failed writes are ignored.
  ::signal(SIGPIPE, SIG_IGN);
  // Before any other thread exists, so that every thread leaves the stop signals to one of its own.
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  try {
    std::thread(end_on_stop_signal, stops).detach();
  } catch (const std::system_error&) { pthread_sigmask(SIG_UNBLOCK, &stops, nullptr); }
  try {
    (void)Runtime::global();
  } catch (const std::exception& e) {
    log_raw(std::string("Failed to initialize asio runtime for MCP server: ") + e.what());
    return;
  }
  start_work_file_upkeep();
  mcp::mcp_serve_stdio(stdin, stdout);
}

}  // namespace qv
