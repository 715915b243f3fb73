#pragma once
// The program's HTTP client over libcurl: one GET at a time per client, with
// connect and whole-request time-outs. https only and no redirects unless the
// caller asks for plain http or a redirect limit. No proxy, agent or header of
// our own is set.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qv {

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds total_timeout{300000};  // from connecting until the body is read
  long max_redirects = 0;                           // followed in a row; 0 follows none
  bool allow_plain_http = false;                    // also for redirect targets
};

struct HttpResponse {
  long status = 0;
  std::string body;  // read for 2xx answers only; other answers' bodies are not read
  // The client's text when a 2xx answer's body could not be read whole.
  std::optional<std::string> body_error;
};

class HttpClient {
 public:
  // Fails with the client's text when it cannot be set up.
  static Result<HttpClient> make(const HttpClientOptions& opts);
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // An error (the client's text) when no response came: connection, TLS,
  // time-out before an answer, a refused protocol, too many redirects.
  Result<HttpResponse> get(const std::string& url);

 private:
  HttpClient();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The standard reason phrase of a status code; none for a code without one.
std::optional<std::string_view> http_reason_phrase(long status);
// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string http_status_text(long status);

}  // namespace qv
