/*
 * Listens on a port chosen by the system and gives each accepted connection its own thread, which
 * reads the request head, records it, and then refuses, answers 502 or copies bytes both ways
 * until one side ends. A test passes url() to its client, may call refuse() at any time, and reads
 * heads() afterwards. The accepting thread, the tunnel threads and the test share the recorded
 * heads and the refusal rule under mu_, while the atomic stop_ ends all loops at destruction.
 */
#pragma once
// A small HTTP proxy on 127.0.0.1 for tests: it answers CONNECT to a loopback
// port with a tunnel and records each request head it was sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

class ConnectProxy {
 public:
  ConnectProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // With sin_port left at 0 the system picks a free port, and getsockname reads it back into a.
    // If a step fails, port_ stays 0 and no thread starts, so a test can tell from port().
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ConnectProxy() {
    // The order matters: the accepting thread is joined first because it appends to tunnels_, then
    // the tunnels, and the listening socket is closed once nobody polls it.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& t : tunnels_) t.join();
    if (fd_ >= 0) ::close(fd_);
  }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // From now on CONNECT to `port` (0: to any port) is answered with `status`
  // and no tunnel, as a proxy refusing the user's credentials (407) or the target (403) does.
  void refuse(int status, int port = 0) {
    // A later call replaces the earlier rule, and tunnels already open go on. After refuse(403,
    // 8443) a CONNECT to 8443 gets 403 while other loopback ports are still tunnelled; refuse(0)
    // lifts the rule.
    std::lock_guard<std::mutex> lock(mu_);
    refusal_ = status;
    refused_port_ = port;
  }
  // The request heads received, each as sent (request line and headers).
  std::vector<std::string> heads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return heads_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout here and in the tunnels bounds how long a waiting thread takes to notice
      // stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      tunnels_.emplace_back([this, c] { tunnel(c); });
    }
  }

  static bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
      // end the whole test process. A short send is continued from where it stopped.
      const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  // Owns client and closes it on every path out.
  void tunnel(int client) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && !stop_) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    const size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
      ::close(client);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Stored before any answer is sent, so a client that has its answer can already find its
      // request in heads(), even a refused one. The closing blank line is left out.
      heads_.push_back(head.substr(0, end));
    }
    // "CONNECT 127.0.0.1:<port> HTTP/1.1": only loopback targets are tunnelled.
    int upstream = -1;
    const std::string prefix = "CONNECT 127.0.0.1:";
    if (head.rfind(prefix, 0) == 0) {
      const int target = std::atoi(head.c_str() + prefix.size());
      int refusal = 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (refused_port_ == 0 || refused_port_ == target) refusal = refusal_;
      }
      if (refusal != 0) {
        const std::string answer = "HTTP/1.1 " + std::to_string(refusal) +
                                   (refusal == 407 ? " Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                                                     "realm=\"corp\""
                                                   : " Forbidden") +
                                   "\r\nContent-Length: 9\r\nConnection: close\r\n\r\nrefused.\n";
        send_all(client, answer.data(), answer.size());
        ::close(client);
        return;
      }
      upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target));
      if (upstream >= 0 && ::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(upstream);
        upstream = -1;
      }
    }
    if (upstream < 0) {
      const std::string refused = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      send_all(client, refused.data(), refused.size());
      ::close(client);
      return;
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    bool open = send_all(client, ok.data(), ok.size());
    // The client's first bytes may arrive together with the head and must not be lost: with end at
    // 60 and 100 bytes read, the 36 bytes from offset 64 go upstream.
    if (open && head.size() > end + 4) open = send_all(upstream, head.data() + end + 4, head.size() - end - 4);
    while (open && !stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        // A hang-up or error is read as well, so that recv reports it and ends the loop; the end
        // of either side closes both.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        open = n > 0 && send_all(i == 0 ? upstream : client, buf, static_cast<size_t>(n));
      }
    }
    ::close(upstream);
    ::close(client);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  int refusal_ = 0;       // guarded by mu_
  int refused_port_ = 0;  // guarded by mu_
  std::thread thread_;
  std::vector<std::thread> tunnels_;  // touched by the accepting thread only, joined after it
};

}  // namespace qv::testing
