#pragma once
// A small HTTPS client over libcurl: https only, redirects never followed, the
// peer always verified, connect and total time-outs, and every header checked
// before anything is sent. One client serves the requests of one operation
// (its connections are reused among them); it is not shared between threads.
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
  // Largest reply body kept in memory by send(); larger replies fail.
  std::size_t max_body_bytes = 16u << 20;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // sent as is; the caller names its Content-Type
};

struct Response {
  long status = 0;
  std::string body;  // empty when the body went to a sink
  bool success() const { return status >= 200 && status <= 299; }
};

// Receives the reply body in chunks, with the announced total size when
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

  // A transport failure (address, connection, TLS, a refused header, a time-out)
  // is an error with the client's description; any status is a response.
  Result<Response> send(const Request& request);
  // The same, with the body streamed to `sink` instead of kept.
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

}  // namespace qv::http
