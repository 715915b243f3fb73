#include "media_server/media_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <thread>

#include "core/random.h"
#include "core/text.h"
#include "media_server/media_scheme.h"

namespace qv {

namespace {

constexpr std::size_t kMaxHead = 16 * 1024;
constexpr int kMaxConnections = 32;

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool send_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= std::size_t(n);
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 405: return "Method Not Allowed";
    default: return "Not Found";
  }
}

void send_head(int fd, int status, const HeaderList& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "Connection: close\r\n\r\n";
  send_all(fd, out.data(), out.size());
}

void send_empty(int fd, int status, HeaderList headers = {}) {
  headers.push_back({"Content-Length", "0"});
  send_head(fd, status, headers);
}

}  // namespace

std::optional<HttpRequestHead> parse_http_request_head(std::string_view head) {
  auto end = head.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  head = head.substr(0, end + 2);
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
  HttpRequestHead req;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  if (req.method.empty() || req.target.empty() || version.substr(0, 7) != "HTTP/1.") return std::nullopt;
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    std::string_view h = head.substr(pos, e - pos);
    pos = e + 2;
    auto colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    if (lower(std::string(h.substr(0, colon))) == "range") req.range = std::string(trim(h.substr(colon + 1), " \t"));
  }
  return req;
}

struct MediaHttpServer::State {
  std::atomic<bool> stopping{false};
  std::atomic<int> connections{0};
  std::thread acceptor;
};

std::unique_ptr<MediaHttpServer> MediaHttpServer::start() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<MediaHttpServer> s(new MediaHttpServer);
  s->listen_fd_ = fd;
  s->token_ = random_hex(16);
  s->base_url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/" + s->token_;
  s->state_ = std::make_shared<State>();
  s->state_->acceptor = std::thread([srv = s.get()] { srv->accept_loop(); });
  return s;
}

MediaHttpServer::~MediaHttpServer() { stop(); }

void MediaHttpServer::stop() {
  if (!state_ || state_->stopping.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (state_->acceptor.joinable()) state_->acceptor.join();
  ::close(listen_fd_);
}

static void serve_connection(int fd, const std::string& token) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  timeval stv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stv, sizeof stv);
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buf, std::size_t(n));
  }
  auto req = parse_http_request_head(head);
  if (!req) return send_empty(fd, 400);
  const HeaderList cors = {{"Access-Control-Allow-Origin", "*"}};
  if (req->method == "OPTIONS") {
    return send_empty(fd, 204,
                      {{"Access-Control-Allow-Origin", "*"},
                       {"Access-Control-Allow-Methods", "GET, HEAD"},
                       {"Access-Control-Allow-Headers", "Range"}});
  }
  if (req->method != "GET" && req->method != "HEAD") return send_empty(fd, 405, cors);
  const std::string prefix = "/" + token + "/";
  if (req->target.compare(0, prefix.size(), prefix) != 0) return send_empty(fd, 404);
  std::string uri = "media://localhost" + req->target.substr(prefix.size() - 1);
  MediaAnswer a = open_media_answer(uri, req->range ? std::optional<std::string_view>(*req->range) : std::nullopt);
  if (a.fd < 0) return send_empty(fd, 404);
  HeaderList headers = a.head.headers;
  headers.push_back({"Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges"});
  send_head(fd, a.head.status, headers);
  if (req->method == "GET") {
    // Only the answer's bytes are read, a block at a time.
    std::uint64_t off = a.head.offset, left = a.head.length;
    std::string block(256 * 1024, '\0');
    while (left > 0) {
      std::size_t want = left < block.size() ? std::size_t(left) : block.size();
      ssize_t n = ::pread(a.fd, block.data(), want, off_t(off));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !send_all(fd, block.data(), std::size_t(n))) break;
      off += std::uint64_t(n);
      left -= std::uint64_t(n);
    }
  }
  ::close(a.fd);
}

void MediaHttpServer::accept_loop() {
  auto state = state_;
  std::string token = token_;
  while (!state->stopping) {
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (state->stopping) break;
      ::poll(nullptr, 0, 50);
      continue;
    }
    if (state->connections >= kMaxConnections) {
      ::close(c);
      continue;
    }
    ++state->connections;
    std::thread([c, token, state] {
      serve_connection(c, token);
      ::shutdown(c, SHUT_WR);
      ::close(c);
      --state->connections;
    }).detach();
  }
}

}  // namespace qv
