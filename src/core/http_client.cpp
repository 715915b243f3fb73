/*
 * Fetches one URL at a time over a libcurl easy handle that is set up once and then reused. make
 * applies the options that hold for every request; get points the two callbacks at a Transfer on
 * its own stack, runs the exchange and turns libcurl's result, together with what the Transfer
 * saw, into a response or an error. The body of a non-2xx answer is refused in on_body, which ends
 * the exchange with a libcurl error that get has to recognise as an ordinary answer.
 */
#include "core/http_client.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>
#include <utility>

namespace qv {

namespace {

struct Phrase {
  long code;
  const char* text;
};

// The registered status codes and their phrases.
constexpr Phrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

void global_init() {
  // Concurrent first calls wait here until libcurl is initialised, so make never creates a handle
  // before that.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_2xx(long s) { return s >= 200 && s <= 299; }

// What one transfer saw, filled by the callbacks.
struct Transfer {
  CURL* curl = nullptr;
  long status = 0;            // of the latest status line
  bool headers_done = false;  // the latest response's header block has ended
  // Set when on_body aborts on purpose, so that get can tell this from a real transfer failure.
  bool stopped_at_status = false;
  std::string body;
};

// Runs once per header line. A followed redirect or an interim 1xx answer brings another status
// line, which resets the fields so that they describe the latest answer. In "HTTP/1.1 404 Not
// Found" the first space is at index 8; the digits after it build 404 and the next space ends the
// loop.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    t->headers_done = false;
    t->status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
      t->status = code;
    }
  } else if (line == "\r\n" || line == "\n") {
    t->headers_done = true;
  }
  // Any other count would make libcurl abort the transfer.
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (!is_2xx(code)) {
    // Only a successful answer's body is wanted: stop reading here.
    t->stopped_at_status = true;
    // Taking fewer bytes than offered makes curl_easy_perform fail with a write error.
    return 0;
  }
  t->body.append(data, size * n);
  return size * n;
}

}  // namespace

std::optional<std::string_view> http_reason_phrase(long status) {
  for (const auto& p : kPhrases)
    if (p.code == status) return std::string_view(p.text);
  return std::nullopt;
}

std::string http_status_text(long status) {
  auto phrase = http_reason_phrase(status);
  return std::to_string(status) + " " + std::string(phrase ? *phrase : "<unknown status code>");
}

// Lives on the heap, so errbuf, whose address libcurl keeps, stays put when the HttpClient is
// moved.
struct HttpClient::Impl {
  CURL* curl = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::make(const HttpClientOptions& opts) {
  global_init();
  HttpClient c;
  CURL* h = curl_easy_init();
  if (!h) return make_error("The HTTP client could not be set up");
  // Owned by Impl from here on, so the error return below also cleans the handle up.
  c.impl_->curl = h;
  const char* protocols = opts.allow_plain_http ? "http,https" : "https";
  CURLcode rc = CURLE_OK;
  // Keeps the first failure; later options are still applied but cannot overwrite it, so one check
  // after the last is enough.
  auto set = [&](CURLcode r) {
    if (rc == CURLE_OK) rc = r;
  };
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, c.impl_->errbuf));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols));
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count())));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.total_timeout.count())));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, opts.max_redirects > 0 ? 1L : 0L));
  set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, opts.max_redirects));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body));
  if (rc != CURLE_OK) return make_error(curl_easy_strerror(rc));
  return c;
}

Result<HttpResponse> HttpClient::get(const std::string& url) {
  CURL* h = impl_->curl;
  Transfer t;
  t.curl = h;
  // libcurl may fail without writing a text, and client_text would then report the one left by an
  // earlier request.
  impl_->errbuf[0] = '\0';
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // The handle keeps both pointers after get returns, when t is gone, so each call must set them
  // anew before performing.
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (rc == CURLE_OK) rc = curl_easy_perform(h);
  auto client_text = [&] {
    return impl_->errbuf[0] ? std::string(impl_->errbuf) : std::string(curl_easy_strerror(rc));
  };

  HttpResponse r;
  if (rc == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    // A non-2xx answer gets here when it had no body, as with 304; one with a body ends in the
    // branch below.
    if (is_2xx(r.status)) r.body = std::move(t.body);
    return r;
  }
  // The second condition covers an error status whose body failed before on_body saw any of it,
  // such as a time-out after the head. 3xx is left out of it: exceeding the redirect limit also
  // leaves a finished 3xx head, and that must come back as an error.
  if (t.stopped_at_status || (t.headers_done && t.status >= 400)) {
    r.status = t.status;
    return r;
  }
  // The head arrived but the body broke off: the partial bytes in t.body are dropped and body
  // stays empty beside body_error.
  if (t.headers_done && is_2xx(t.status)) {
    r.status = t.status;
    r.body_error = client_text();
    return r;
  }
  return make_error(client_text());
}

}  // namespace qv
