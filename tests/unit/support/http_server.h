/*
 * Listens on a loopback port the system picks and gives each connection a thread that reads the
 * request head, records the path, asks the handler for a Reply and plays it out. mu_ guards the
 * recorded paths and the stopping flag, and cv_ wakes threads that are waiting inside a reply when
 * the server is destroyed. The handler can run on several threads at once, and whatever it refers
 * to must outlive the server.
 */
#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for client tests: one thread per
// connection, one request per connection, answers chosen by a handler.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv::testing {

class LoopbackHttpServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};      // before anything is sent
    bool silent = false;                     // never answer
    size_t stall_after = std::string::npos;  // send the head and this many body bytes, then hold the line
  };
  // Called with the request path and the request's number (1, 2, ...).
  using Handler = std::function<Reply(const std::string& path, int n)>;

  explicit LoopbackHttpServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then reads back which one, for url().
    a.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started in the constructor's body, when all members exist: the loop uses mu_ and stopping_,
    // which are declared after accepter_.
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackHttpServer() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    // The accepting thread must end first, since it appends to connections_; only then can the
    // list be walked.
    accepter_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return static_cast<int>(paths_.size());
  }
  std::vector<std::string> paths() const {
    std::lock_guard<std::mutex> l(mu_);
    return paths_;
  }

 private:
  void accept_loop() {
    while (true) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (stopping_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 20 ms at a time, so that the loop soon sees stopping_ without a connection
      // to wake it.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      connections_.emplace_back([this, c] { serve(c); });
    }
  }

  // Waits for `d` or the server's end; true when the server ends.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, d, [this] { return stopping_; });
  }
  // Keeps the connection open and quiet until the server ends, so the client runs into its own
  // timeout instead of seeing a close.
  void hold() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return stopping_; });
  }

  void serve(int c) {
    std::string req;
    char buf[4096];
    // Reads up to the blank line that ends the head; a request body is not waited for.
    while (req.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        std::lock_guard<std::mutex> l(mu_);
        if (stopping_) break;
        continue;
      }
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    // The path lies between the first two spaces: "GET /a HTTP/1.1" has them at 3 and 6, which
    // gives "/a". Without two spaces the connection is closed and nothing is recorded.
    size_t sp1 = req.find(' '), sp2 = sp1 == std::string::npos ? sp1 : req.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) {
      ::close(c);
      return;
    }
    std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    int n;
    {
      // Storing the path and taking its number under one lock gives each request its own number,
      // counted from 1.
      std::lock_guard<std::mutex> l(mu_);
      paths_.push_back(path);
      n = static_cast<int>(paths_.size());
    }
    // Called without mu_ held, so a handler may itself call requests() or paths().
    Reply r = handler_(path, n);
    if (r.delay.count() > 0 && wait(r.delay)) {
      ::close(c);
      return;
    }
    if (r.silent) {
      hold();
      ::close(c);
      return;
    }
    // The server's own wording: clients must not pass it on.
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " Server Wording\r\n";
    for (auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
    // Taken while out holds only the head. With an 80-byte head, a 10-byte body and stall_after 4,
    // it sends 84 of 90 bytes, though Content-Length still says 10. The default npos sends
    // everything.
    size_t limit = out.size() + std::min(r.body.size(), r.stall_after);
    out += r.body;
    size_t sent = 0;
    while (sent < limit) {
      ssize_t w = ::send(c, out.data() + sent, limit - sent, MSG_NOSIGNAL);
      if (w <= 0) break;
      sent += static_cast<size_t>(w);
    }
    if (limit < out.size()) hold();
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::thread accepter_;
  std::vector<std::thread> connections_;  // touched by the accepting thread only, until it ends
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::string> paths_;
};

}  // namespace qv::testing
