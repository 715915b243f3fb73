/*
 * Serves media files over HTTP on the loopback interface, one request per connection, under a path
 * that starts with a random token. One io thread accepts connections, reads each request head
 * under a deadline and writes the empty answers itself; a GET or HEAD with the right token gives
 * up its socket to the blocking pool, where the file is streamed with blocking calls. Once that
 * thread runs, the connection bookkeeping belongs to it alone, so stopping posts the work there
 * and then joins. Pool tasks hold only their descriptor and copied strings, and may outlast the
 * server.
 */
#include "media_server/media_http.h"

#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <cctype>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "core/log.h"
#include "core/random.h"
#include "core/runtime.h"
#include "core/text.h"
#include "media_server/media_scheme.h"

namespace qv {

namespace {

constexpr std::size_t kMaxHead = 16 * 1024;

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// False once the peer is gone or a send times out; MSG_NOSIGNAL turns a closed peer into an error
// instead of SIGPIPE. Needs a blocking socket, as EAGAIN counts as failure here.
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

std::string head_text(int status, const HeaderList& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out;
}

std::string empty_answer(int status, HeaderList headers = {}) {
  headers.push_back({"Content-Length", "0"});
  return head_text(status, headers);
}

// Closes the descriptor when the last owner goes, also when a queued task never runs.
struct OwnedFd {
  int fd;
  explicit OwnedFd(int f) : fd(f) {}
  // The shutdown matters for sockets; on the media file, also held by this type, it merely fails
  // and close does the work.
  ~OwnedFd() {
    if (fd >= 0) {
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
};

// A request that passed the token check: the file is opened and streamed on the
// blocking pool, so a slow disk or a slow reader holds only its own thread.
void serve_file(int sock, const std::string& method, const std::string& uri, const std::optional<std::string>& range) {
  // Bounds each send, not the whole answer: a slow reader that keeps taking bytes may go on as
  // long as it needs.
  timeval stv{30, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &stv, sizeof stv);
  MediaAnswer a = open_media_answer(uri, range ? std::optional<std::string_view>(*range) : std::nullopt);
  if (a.fd < 0) {
    std::string text = empty_answer(404);
    send_all(sock, text.data(), text.size());
    return;
  }
  OwnedFd file(a.fd);
  HeaderList headers = a.head.headers;
  // Without this header a cross-origin page could not read Content-Range from script.
  headers.push_back({"Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges"});
  std::string text = head_text(a.head.status, headers);
  // HEAD gets the same head as GET and no body.
  if (!send_all(sock, text.data(), text.size()) || method != "GET") return;
  // Only the answer's bytes are read, a block at a time.
  std::uint64_t off = a.head.offset, left = a.head.length;
  std::string block(256 * 1024, '\0');
  while (left > 0) {
    // With 600000 bytes left the reads ask for 262144, 262144 and 75712.
    std::size_t want = left < block.size() ? std::size_t(left) : block.size();
    ssize_t n = ::pread(file.fd, block.data(), want, off_t(off));
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank meanwhile reads as 0 and ends the answer short of its Content-Length; the
    // closing connection shows the client the gap.
    if (n <= 0 || !send_all(sock, block.data(), std::size_t(n))) break;
    off += std::uint64_t(n);
    left -= std::uint64_t(n);
  }
}

// Sizes are compared first because CRYPTO_memcmp reads token.size() bytes from both sides; its
// time does not depend on where they differ.
bool token_matches(std::string_view given, const std::string& token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

}  // namespace

std::optional<HttpRequestHead> parse_http_request_head(std::string_view head) {
  auto end = head.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  // Keeps the last header's own line end, so each find in the loop below succeeds. "GET /a
  // HTTP/1.1\r\n\r\n" has end 15 and is cut to 17 bytes; pos then starts at 17 and the loop is
  // skipped.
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
  // A target holding a space fails here: "GET /a b HTTP/1.1" leaves "b HTTP/1.1" as the version.
  if (req.method.empty() || req.target.empty() || version.substr(0, 7) != "HTTP/1.") return std::nullopt;
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    std::string_view h = head.substr(pos, e - pos);
    pos = e + 2;
    auto colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    // Header names match in any letter case; of several Range headers the last one wins.
    if (lower(std::string(h.substr(0, colon))) == "range") req.range = std::string(trim(h.substr(colon + 1), " \t"));
  }
  return req;
}

using asio::ip::tcp;

class Connection;

struct MediaHttpServer::State {
  Limits limits;
  std::string token;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  bool stopped = false;
  // The io thread's own bookkeeping.
  std::set<std::shared_ptr<Connection>> open;
  // Connections still reading their head, oldest first, per client address. Weak pointers, so that
  // only open and the pending handlers keep a connection alive.
  std::map<asio::ip::address, std::deque<std::weak_ptr<Connection>>> waiting;

  void accept_next();
  void accepted(tcp::socket socket);
  void forget_waiting(const std::shared_ptr<Connection>& c);
};

// One connection while its request head is read, on the io thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(MediaHttpServer::State* state, tcp::socket socket, asio::ip::address peer)
      : state_(state), socket_(std::move(socket)), deadline_(state->io), peer_(std::move(peer)) {}

  const asio::ip::address& peer() const { return peer_; }

  // Needs a shared_ptr owner already, so it cannot move into the constructor. Both handlers hold
  // self, which keeps the connection alive until each has run.
  void start() {
    auto self = shared_from_this();
    deadline_.expires_after(state_->limits.head_deadline);
    deadline_.async_wait([self](const asio::error_code& ec) {
      if (!ec) self->close();
    });
    asio::async_read_until(socket_, asio::dynamic_buffer(head_, kMaxHead), "\r\n\r\n",
                           [self](const asio::error_code& ec, std::size_t) { self->head_read(ec); });
  }

  // Makes a pending read finish with an error, which leads to finish(). The handlers run later
  // from the loop, never inside this call, so open can be walked while its connections are closed.
  void close() {
    asio::error_code ignored;
    deadline_.cancel();
    socket_.close(ignored);
  }

 private:
  void finish() {
    close();
    state_->forget_waiting(shared_from_this());
    state_->open.erase(shared_from_this());
  }

  void answer(std::string text) {
    state_->forget_waiting(shared_from_this());
    auto self = shared_from_this();
    // The write refers to these bytes until it completes, so the handler shares their ownership.
    auto buf = std::make_shared<std::string>(std::move(text));
    asio::async_write(socket_, asio::buffer(*buf), [self, buf](const asio::error_code&, std::size_t) {
      asio::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
      self->finish();
    });
  }

  void head_read(const asio::error_code& ec) {
    deadline_.cancel();
    if (ec) {
      // Too long a head is refused; a closed or timed-out one just goes.
      if (ec == asio::error::not_found) return answer(empty_answer(400));
      return finish();
    }
    auto req = parse_http_request_head(head_);
    if (!req) return answer(empty_answer(400));
    const HeaderList cors = {{"Access-Control-Allow-Origin", "*"}};
    // Answered before the token check: a browser's preflight asks leave to send the Range header.
    if (req->method == "OPTIONS") {
      return answer(empty_answer(204, {{"Access-Control-Allow-Origin", "*"},
                                       {"Access-Control-Allow-Methods", "GET, HEAD"},
                                       {"Access-Control-Allow-Headers", "Range"}}));
    }
    if (req->method != "GET" && req->method != "HEAD") return answer(empty_answer(405, cors));
    const std::string& target = req->target;
    const std::string& token = state_->token;
    if (target.size() < token.size() + 2 || target[0] != '/' || target[token.size() + 1] != '/' ||
        !token_matches(std::string_view(target).substr(1, token.size()), token))
      return answer(empty_answer(404));
    state_->forget_waiting(shared_from_this());
    asio::error_code err;
    // The asynchronous read left the descriptor non-blocking; serve_file relies on blocking sends
    // with a timeout.
    socket_.non_blocking(false, err);
    int sock = err ? -1 : socket_.release(err);
    // From here the stream no longer counts against max_connections, and stop() does not close it.
    state_->open.erase(shared_from_this());
    if (sock < 0) return;
    auto owned = std::make_shared<OwnedFd>(sock);
    std::string uri = "media://localhost" + target.substr(token.size() + 1);
    Runtime::global().spawn_blocking([owned, method = req->method, uri = std::move(uri), range = req->range] {
      serve_file(owned->fd, method, uri, range);
    });
  }

  // Not owned; stop() joins the io thread before the state is destroyed.
  MediaHttpServer::State* state_;
  tcp::socket socket_;
  asio::steady_timer deadline_;
  asio::ip::address peer_;
  std::string head_;
};

void MediaHttpServer::State::accept_next() {
  acceptor.async_accept([this](const asio::error_code& ec, tcp::socket socket) {
    // Not accepting again after a stop is what lets the loop run dry.
    if (stopped) return;
    if (!ec) accepted(std::move(socket));
    accept_next();
  });
}

void MediaHttpServer::State::accepted(tcp::socket socket) {
  asio::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  // At the total limit the newcomer is refused, while at the per-client limit below the oldest
  // waiting one gives way: with a limit of 2, a third connection closes the first.
  if (ec || int(open.size()) >= limits.max_connections) {
    socket.close(ec);
    return;
  }
  auto c = std::make_shared<Connection>(this, std::move(socket), peer.address());
  auto& queue = waiting[c->peer()];
  while (!queue.empty() && int(queue.size()) >= limits.waiting_per_client) {
    if (auto oldest = queue.front().lock()) oldest->close();  // its read ends and it goes
    queue.pop_front();
  }
  queue.push_back(c);
  open.insert(c);
  c->start();
}

void MediaHttpServer::State::forget_waiting(const std::shared_ptr<Connection>& c) {
  auto it = waiting.find(c->peer());
  if (it == waiting.end()) return;
  auto& queue = it->second;
  for (auto q = queue.begin(); q != queue.end();) {
    auto p = q->lock();
    if (!p || p == c) q = queue.erase(q);
    else ++q;
  }
  // Dropping empty queues keeps the map from growing by an entry for each address ever seen.
  if (queue.empty()) waiting.erase(it);
}

std::unique_ptr<MediaHttpServer> MediaHttpServer::start() { return start(Limits{}); }

std::unique_ptr<MediaHttpServer> MediaHttpServer::start(const Limits& limits) {
  auto state = std::make_unique<State>();
  state->limits = limits;
  asio::error_code ec;
  // Port 0 lets the system pick a free port, read back after listening.
  tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
  state->acceptor.open(where.protocol(), ec);
  if (!ec) state->acceptor.bind(where, ec);
  if (!ec) state->acceptor.listen(64, ec);
  if (ec) {
    log_line("The video server cannot listen on the loopback interface: " + ec.message());
    return nullptr;
  }
  const auto port = state->acceptor.local_endpoint(ec).port();
  if (ec) return nullptr;
  state->token = random_hex(16);
  std::unique_ptr<MediaHttpServer> s(new MediaHttpServer);
  s->base_url_ = "http://127.0.0.1:" + std::to_string(port) + "/" + state->token;
  // Must come before the thread starts: without pending work run() would return at once.
  state->accept_next();
  // The State object stays in place when its unique_ptr moves, so the thread's pointer remains
  // valid.
  State* st = state.get();
  state->thread = std::thread([st] { st->io.run(); });
  s->state_ = std::move(state);
  return s;
}

MediaHttpServer::~MediaHttpServer() { stop(); }

// A repeated call does nothing, as the thread is no longer joinable. Must not be called on the io
// thread, which cannot join itself.
void MediaHttpServer::stop() {
  if (!state_ || !state_->thread.joinable()) return;
  State* st = state_.get();
  // With the listener and every connection closed the loop runs out of work and returns.
  asio::post(st->io, [st] {
    st->stopped = true;
    asio::error_code ignored;
    st->acceptor.close(ignored);
    for (const auto& c : st->open) c->close();
  });
  st->thread.join();
}

}  // namespace qv
