#pragma once
// The program's one HTTP client, over libcurl. By default: https only,
// redirects never followed, the peer always verified, connect and total
// time-outs, and every header checked before anything is sent. A caller that
// needs it may allow plain http or follow a bounded number of redirects
// (the FFmpeg download, whose digest vouches for the bytes). One client serves
// the requests of one operation (its connections are reused among them); it
// is not shared between threads. Every request goes through the proxy the user
// stored (core/proxy.h), else through libcurl's defaults; no agent of our own is set.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qv::http {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

struct Options {
  std::chrono::milliseconds connect_timeout{10'000};
  // The whole exchange; zero means none (long downloads rely on stall_timeout).
  std::chrono::milliseconds total_timeout{30'000};
  // Give up when less than one byte a second arrives for this long; zero means never.
  std::chrono::seconds stall_timeout{0};
  // Trust only the certificates in this file instead of the system's roots.
  std::optional<std::filesystem::path> ca_file;
  // Sent with every request that does not set a header of the same name itself.
  Headers default_headers;
  // Largest reply body kept in memory; larger replies fail. Bodies given to a sink are not counted.
  std::size_t max_body_bytes = 16u << 20;
  // Redirects followed in a row; 0 follows none and answers the 3xx itself.
  long max_redirects = 0;
  // Also plain http, for the request and for redirect targets.
  bool allow_plain_http = false;
  // Keep the body of a non-2xx answer; when false it is not read at all.
  bool read_error_bodies = true;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // sent as is; the caller names its Content-Type
};

struct Response {
  long status = 0;
  std::string body;  // empty when the body went to a sink or was not read
  // The client's text when the answer's head arrived but its body could not be read whole.
  std::optional<std::string> body_error;
  bool success() const { return status >= 200 && status <= 299; }
};

// Receives a 2xx reply's body in chunks, with the announced total size when
// the server gave one; answering false stops the transfer.
using BodySink = std::function<bool(std::string_view chunk, std::optional<std::uint64_t> total)>;

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // An error (the client's text) when no answer came: address, connection,
  // TLS, a refused scheme or header, a time-out before the answer, too many
  // redirects, a body over the limit, a sink that stopped, or a proxy that
  // refused (proxy_refused_text). Any status of the server is a response, and a
  // body broken off after the head is its `body_error`.
  Result<Response> send(const Request& request);
  // The same, with a 2xx body streamed to `sink` instead of kept.
  Result<Response> send(const Request& request, const BodySink& sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A header name is an HTTP token.
bool is_valid_header_name(std::string_view name);
// No control character (CR, LF, NUL, TAB, DEL ...): libcurl would otherwise send
// the rest of the value as a header line of its own.
bool is_valid_header_value(std::string_view value);

// "The proxy refused the connection: 407 Proxy Authentication Required".
std::string proxy_refused_text(long status);

// The standard reason phrase of a status code; none for a code without one.
std::optional<std::string_view> reason_phrase(long status);
// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(long status);

}  // namespace qv::http
