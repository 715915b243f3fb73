#pragma once
// Videos for the page's <video> element. WebKitGTK's media player only streams
// from http(s) addresses, so local videos are served by a small HTTP server on
// the loopback interface, behind a random token in the path, with the same
// resolution, file checks and range rules as the `media` scheme.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct HttpRequestHead {
  std::string method;
  std::string target;                // as sent, still encoded
  std::optional<std::string> range;  // the Range header, when present
};

// Parses "METHOD TARGET HTTP/1.x\r\nName: value\r\n...\r\n\r\n"; none when malformed.
std::optional<HttpRequestHead> parse_http_request_head(std::string_view head);

class MediaHttpServer {
 public:
  // What one local process may hold open. Connections are read concurrently;
  // a request head that is not complete by `head_deadline` closes its
  // connection, and a client (a peer address) keeps at most
  // `waiting_per_client` connections that have not yet sent their head: a
  // newer one closes its oldest waiting one, so idle connections cannot lock
  // out the page, which shares the loopback address with every other process.
  struct Limits {
    std::chrono::milliseconds head_deadline{3000};
    int waiting_per_client = 8;
    int max_connections = 128;
  };

  // Listens on 127.0.0.1 with a fresh port and token; none when it cannot.
  static std::unique_ptr<MediaHttpServer> start();
  static std::unique_ptr<MediaHttpServer> start(const Limits& limits);
  ~MediaHttpServer();
  MediaHttpServer(const MediaHttpServer&) = delete;
  MediaHttpServer& operator=(const MediaHttpServer&) = delete;

  // "http://127.0.0.1:PORT/TOKEN": a file's address is this plus its encoded absolute path.
  const std::string& base_url() const { return base_url_; }
  // Closes the listener and every connection still reading its head; answers
  // already streaming finish on their own.
  void stop();

  struct State;

 private:
  MediaHttpServer() = default;
  std::string base_url_;
  std::unique_ptr<State> state_;
};

}  // namespace qv
