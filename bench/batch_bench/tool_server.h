#pragma once
// The tool server as an assistant starts it, for the sections that measure it.
#include "common.h"

namespace batch_bench {

// `program --mcp-server` on two pipes, as an assistant starts it: HOME set to `home` and no DISPLAY.
// Closing its input on destruction ends it, and the destructor waits for it.
class ToolServer {
 public:
  ToolServer(const fs::path& program, const fs::path& home) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("HOME=", 0) == 0) continue;
      env_text.push_back(v);
    }
    env_text.push_back("HOME=" + home.string());
    std::vector<char*> envp;
    for (auto& v : env_text) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string prog = program.string(), flag = "--mcp-server";
    char* argv[] = {prog.data(), flag.data(), nullptr};
    started_ = posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, envp.data()) == 0;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ToolServer(const ToolServer&) = delete;
  ToolServer& operator=(const ToolServer&) = delete;
  ~ToolServer() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (started_) {
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }

  bool started() const { return started_; }
  std::string pid() const { return std::to_string(pid_); }

  bool send(const std::string& text) {
    return started_ && write(to_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  bool send_initialize() {
    return send(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
        "\n");
  }
  // The next line it writes within `seconds` (what came by then when no whole line did).
  std::string answer_line(double seconds) {
    char buf[65536];
    pollfd pfd{from_, POLLIN, 0};
    const double end = now_s() + seconds;
    while (started_ && pending_.find('\n') == std::string::npos && now_s() < end && poll(&pfd, 1, 1000) >= 0) {
      if (!(pfd.revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(from_, buf, sizeof buf);
      if (n <= 0) break;
      pending_.append(buf, static_cast<size_t>(n));
    }
    const auto nl = pending_.find('\n');
    std::string line = nl == std::string::npos ? pending_ : pending_.substr(0, nl);
    pending_.erase(0, nl == std::string::npos ? pending_.size() : nl + 1);
    return line;
  }

 private:
  pid_t pid_ = 0;
  bool started_ = false;
  int to_ = -1, from_ = -1;
  std::string pending_;
};

// One compress_media call in a fresh `program --mcp-server`, as a user's assistant makes it: the
// server's resident memory once it has answered initialize, and its peak after the call.
struct ServerPeak {
  std::uint64_t before_kib = 0, peak_kib = 0;
  std::string answer;
  bool ok = false;
};

ServerPeak server_peak(const fs::path& program, const fs::path& home, json arguments);

}  // namespace batch_bench
