#pragma once
// Videos for the page's <video> element. WebKitGTK's media player only streams
// from http(s) addresses, so local videos are served by a small HTTP server on
// the loopback interface, behind a random token in the path, with the same
// resolution, file checks and range rules as the `media` scheme.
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
  // Listens on 127.0.0.1 with a fresh port and token; none when it cannot.
  static std::unique_ptr<MediaHttpServer> start();
  ~MediaHttpServer();
  MediaHttpServer(const MediaHttpServer&) = delete;
  MediaHttpServer& operator=(const MediaHttpServer&) = delete;

  // "http://127.0.0.1:PORT/TOKEN": a file's address is this plus its encoded absolute path.
  const std::string& base_url() const { return base_url_; }
  void stop();

 private:
  MediaHttpServer() = default;
  void accept_loop();
  int listen_fd_ = -1;
  std::string token_;
  std::string base_url_;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qv
