/*
 * Runs one thread that accepts a connection, does the TLS handshake, reads and records one
 * request, and sends the handler's reply before it takes the next. Tests change the handler and
 * read the records from their own thread, so mu_ guards both, while an atomic flag ends the loop.
 * The key and certificate are made on first use and shared by all stubs of the process, so a
 * client that trusts ca_file() can talk to each of them.
 */
#include "unit/support/https_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <deque>
#include <memory>
#include <stdexcept>

#include "core/subprocess.h"
#include "unit/support/temp_dir.h"

namespace qv::testing {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The order of the members matters: cert and key are built from dir, and the constructor's body
// then fills both files.
struct CertFiles {
  TempDir dir;
  std::filesystem::path cert = dir / "cert.pem";
  std::filesystem::path key = dir / "key.pem";
  CertFiles() {
    // The key is left unencrypted so that OpenSSL can load it without asking for a passphrase. The
    // address is also given as a subjectAltName, which is where clients look when they check the
    // host.
    auto r = run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-keyout", key.string(), "-out", cert.string(), "-days", "2", "-subj",
                          "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    if (!r || !r->success()) throw std::runtime_error("openssl could not make the test certificate");
  }
};

// Made on the first call, by whichever thread comes first. If the constructor throws, the next
// call tries again.
const CertFiles& cert_files() {
  static CertFiles files;
  return files;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

std::vector<std::string> RecordedRequest::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) out.push_back(v);
  return out;
}

// A missing header and a repeated one both give none, so a test that compares this value also
// notices a header sent twice.
std::optional<std::string> RecordedRequest::only(std::string_view name) const {
  auto v = values(name);
  if (v.size() != 1) return std::nullopt;
  return v[0];
}

HttpsStub::HttpsStub(Handler handler) : handler_(std::move(handler)) {
  ::signal(SIGPIPE, SIG_IGN);  // a client that gave up must not end the test
  // No proxy from the environment may stand between a client and the loopback stand-in.
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  const CertFiles& files = cert_files();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_file(ctx, files.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("the test TLS context could not be made");
  // Stored as void*, so the header needs no OpenSSL include; the destructor and serve_one cast it
  // back.
  ctx_ = ctx;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0 here, so bind picks a free one and getsockname writes it back into
  // addr.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("the test server could not listen");
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses ctx_ and listen_fd_ from its first connection on.
  thread_ = std::thread([this] { serve(); });
}

HttpsStub::~HttpsStub() {
  // The loop looks at the flag between connections, at most about 50 ms apart when idle; a
  // connection being served is finished first. The socket and the context are released after the
  // join because the thread uses them.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string HttpsStub::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

const std::filesystem::path& HttpsStub::ca_file() { return cert_files().cert; }

std::string HttpsStub::closed_port_url() {
  // Binds a socket to learn a port that was free, then closes it without ever listening on it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

void HttpsStub::set_handler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

void HttpsStub::script(std::vector<StubReply> replies) {
  // The queue is shared because serve_one copies the handler for each request: with a queue held
  // by value, every copy would start again at the first reply. Only the serving thread calls the
  // handler, so the queue has no lock. Two scripted replies and three requests give the first, the
  // second, then a 500.
  auto queue = std::make_shared<std::deque<StubReply>>(replies.begin(), replies.end());
  set_handler([queue](const RecordedRequest&) {
    if (queue->empty()) return StubReply{500, "unexpected request"};
    StubReply r = queue->front();
    queue->pop_front();
    return r;
  });
}

std::vector<RecordedRequest> HttpsStub::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Forgets the recorded requests only; the handler and the scripted replies still queued stay.
void HttpsStub::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

void HttpsStub::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Each read or write gives up after 5 seconds, so a client that goes quiet cannot hold the
    // only serving thread, and with it the destructor, for good.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    serve_one(fd);
    ::close(fd);
  }
}

void HttpsStub::serve_one(int fd) {
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(static_cast<SSL_CTX*>(ctx_)), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) {
    // OpenSSL's error queue belongs to the thread, which goes on to serve other connections, so
    // this failure must not be left in it.
    ERR_clear_error();
    return;  // e.g. a client that does not trust the certificate
  }
  std::string in;
  char buf[4096];
  size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    // A client that stops before the end of its head, or sends over 1 MiB without ending it, is
    // dropped and leaves no record.
    if (n <= 0 || in.size() > (1u << 20)) return;
    in.append(buf, static_cast<size_t>(n));
  }
  RecordedRequest req;
  std::string head = in.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  // The path lies between the first and the last space: "POST /v1/x HTTP/1.1" has them at 4 and
  // 10, which gives "/v1/x".
  size_t s1 = first.find(' '), s2 = first.rfind(' ');
  req.method = first.substr(0, s1);
  req.path = first.substr(s1 + 1, s2 - s1 - 1);
  size_t content_length = 0;
  // Walks the lines after the request line. The last one has no line end within head, so e becomes
  // head.size() and pos moves past it, which ends the loop.
  for (size_t pos = line_end == std::string::npos ? head.size() : line_end + 2; pos < head.size();) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));  // leading blanks only: a trailing one is part of what was sent
    if (same_name(name, "Content-Length")) content_length = std::strtoul(value.c_str(), nullptr, 10);
    req.headers.emplace_back(name, value);
  }
  // The reads above may have taken in part of the body already; the loop below fetches only the
  // rest. A body cut short is still recorded, with what arrived.
  req.body = in.substr(head_end + 4);
  while (req.body.size() < content_length) {
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) break;
    req.body.append(buf, static_cast<size_t>(n));
  }
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the reply is sent, so a client that has its answer finds the request in
    // requests(). The handler is copied here and called after the lock is gone, so it may use
    // requests() or set_handler() without a deadlock.
    requests_.push_back(req);
    handler = handler_;
  }
  StubReply reply = handler ? handler(req) : StubReply{404, "no handler"};
  if (reply.drop) return;
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  if (!reply.no_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Connection: close\r\n";
  for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
  out += "\r\n" + reply.body;
  SSL_write(ssl.get(), out.data(), static_cast<int>(out.size()));
  // Sends TLS's closing alert, which tells the client that the body is complete and not cut off;
  // this matters most when no_length leaves out the size.
  SSL_shutdown(ssl.get());
}

}  // namespace qv::testing
