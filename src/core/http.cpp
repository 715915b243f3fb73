#include "core/http.h"

// Calls go through the table below; the checking macros would name libcurl's own functions.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <signal.h>

#include <cctype>
#include <mutex>

#include "core/loaded_library.h"
#include "core/proxy.h"
#include "core/text.h"

namespace qv::http {

namespace {

// libcurl and the many libraries it brings are opened with the first client, not at start.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// Null when libcurl cannot be opened: no client can then be started. Past that, only a
// handle or a list that came from it reaches the table.
const CurlApi* curl_api() {
  static const CurlApi* const api = []() -> const CurlApi* {
    void* lib = open_library("libcurl.so.4");
    static CurlApi a{};
    if (!lib || !find_function(lib, "curl_global_init", a.global_init) ||
        !find_function(lib, "curl_easy_init", a.easy_init) ||
        !find_function(lib, "curl_easy_cleanup", a.easy_cleanup) ||
        !find_function(lib, "curl_easy_reset", a.easy_reset) ||
        !find_function(lib, "curl_easy_setopt", a.easy_setopt) ||
        !find_function(lib, "curl_easy_perform", a.easy_perform) ||
        !find_function(lib, "curl_easy_getinfo", a.easy_getinfo) ||
        !find_function(lib, "curl_easy_strerror", a.easy_strerror) ||
        !find_function(lib, "curl_slist_append", a.slist_append) ||
        !find_function(lib, "curl_slist_free_all", a.slist_free_all))
      return nullptr;
    return &a;
  }();
  return api;
}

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
  static std::once_flag once;
  std::call_once(once, [] {
    if (!curl_api()) return;
    curl_api()->global_init(CURL_GLOBAL_DEFAULT);
    // With CURLOPT_NOSIGNAL (needed with threads) a peer that closes a TLS
    // connection mid-write would otherwise end the process with SIGPIPE.
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

bool is_2xx(long s) { return s >= 200 && s <= 299; }

bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  for (char t : std::string_view("!#$%&'*+-.^_`|~"))
    if (c == static_cast<unsigned char>(t)) return true;
  return false;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool has_scheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() && same_name(url.substr(0, scheme.size()), scheme);
}

// An address of an allowed scheme with no blank or control character in it.
bool is_allowed_url(std::string_view url, bool plain_http) {
  if (!has_scheme(url, "https://") && !(plain_http && has_scheme(url, "http://"))) return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_api()->slist_free_all(l); }
};

// What one transfer saw, filled by the callbacks.
struct Transfer {
  CURL* handle = nullptr;
  std::string* body = nullptr;
  const BodySink* sink = nullptr;
  std::size_t max_body = 0;
  bool read_error_bodies = true;
  long status = 0;            // of the latest status line
  bool headers_done = false;  // the latest answer's header block has ended
  bool skipped_error_body = false;
  bool too_large = false;
  bool stopped = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim 1xx): forget the last one.
    t->headers_done = false;
    t->status = 0;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      t->status =
          static_cast<long>(parse_unsigned(rest.substr(0, rest.find_first_not_of("0123456789")), 999).value_or(0));
    }
  } else if (line == "\r\n" || line == "\n") {
    t->headers_done = true;
  }
  return n;
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  long status = 0;
  curl_api()->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  const bool ok = is_2xx(status);
  if (!ok && !t->read_error_bodies) {
    // Only a successful answer's body is wanted: stop reading here.
    t->skipped_error_body = true;
    return 0;
  }
  // Only a successful body is streamed; an error page is kept for the caller to judge.
  if (t->sink && ok) {
    curl_off_t length = -1;
    curl_api()->easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> total;
    if (length >= 0) total = static_cast<std::uint64_t>(length);
    if (!(*t->sink)(std::string_view(data, n), total)) {
      t->stopped = true;
      return 0;
    }
    return n;
  }
  if (t->body->size() + n > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->body->append(data, n);
  return n;
}

}  // namespace

bool is_valid_header_name(std::string_view name) { return is_token(name); }

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

std::optional<std::string_view> reason_phrase(long status) {
  for (const auto& p : kPhrases)
    if (p.code == status) return std::string_view(p.text);
  return std::nullopt;
}

std::string status_text(long status) {
  auto phrase = reason_phrase(status);
  return std::to_string(status) + " " + std::string(phrase ? *phrase : "<unknown status code>");
}

std::string proxy_refused_text(long status) { return "The proxy refused the connection: " + status_text(status); }

struct Client::Impl {
  Options options;
  CURL* handle = nullptr;
  ~Impl() {
    if (handle) curl_api()->easy_cleanup(handle);
  }
};

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->options = std::move(options);
  impl_->handle = curl_api() ? curl_api()->easy_init() : nullptr;
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result<Response> Client::send(const Request& request) { return send(request, BodySink{}); }

Result<Response> Client::send(const Request& request, const BodySink& sink) {
  const Options& opt = impl_->options;
  if (!impl_->handle) return make_error("The HTTP client could not be started");
  if (!is_allowed_url(request.url, opt.allow_plain_http))
    return make_error(opt.allow_plain_http ? "Only http and https addresses can be requested"
                                           : "Only https addresses can be requested");
  if (!is_token(request.method)) return make_error("Invalid HTTP method");

  // The request's own headers, then the defaults it does not set itself.
  Headers all = request.headers;
  for (const auto& d : opt.default_headers) {
    bool present = false;
    for (const auto& h : request.headers) present = present || same_name(h.name, d.name);
    if (!present) all.push_back(d);
  }
  std::unique_ptr<curl_slist, SlistFree> list;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_api()->slist_append(list.get(), line.c_str());
    if (!next) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  bool has_expect = false;
  for (const auto& h : all) {
    // The value is never quoted back: it may be a token or a key.
    if (!is_valid_header_name(h.name)) return make_error("Invalid HTTP header name");
    if (!is_valid_header_value(h.value)) return make_error("Invalid value for the HTTP header " + h.name);
    has_expect = has_expect || same_name(h.name, "Expect");
    // "Name;" is libcurl's form for a header with an empty value.
    if (!add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value))
      return make_error("The HTTP request could not be built");
  }
  if (!has_expect && !add("Expect:")) return make_error("The HTTP request could not be built");

  CURL* h = impl_->handle;
  curl_api()->easy_reset(h);  // keeps the connection cache for the next request
  Response response;
  Transfer transfer;
  transfer.handle = h;
  transfer.body = &response.body;
  transfer.sink = sink ? &sink : nullptr;
  transfer.max_body = opt.max_body_bytes;
  transfer.read_error_bodies = opt.read_error_bodies;
  char errbuf[CURL_ERROR_SIZE] = {0};

  const char* protocols = opt.allow_plain_http ? "http,https" : "https";
  curl_api()->easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_api()->easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_api()->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_api()->easy_setopt(h, CURLOPT_FOLLOWLOCATION, opt.max_redirects > 0 ? 1L : 0L);
  curl_api()->easy_setopt(h, CURLOPT_MAXREDIRS, opt.max_redirects);
  curl_api()->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_api()->easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_api()->easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (opt.ca_file) {
    curl_api()->easy_setopt(h, CURLOPT_CAINFO, opt.ca_file->c_str());
    curl_api()->easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_api()->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
  if (opt.total_timeout.count() > 0)
    curl_api()->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.total_timeout.count()));
  if (opt.stall_timeout.count() > 0) {
    curl_api()->easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_api()->easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opt.stall_timeout.count()));
  }
  // The address stored on the settings page, read for each request so a change applies at once;
  // without one libcurl's own defaults (the environment's proxy variables) stay.
  const std::string proxy = stored_proxy();
  if (!proxy.empty()) {
    curl_api()->easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_api()->easy_setopt(h, CURLOPT_NOPROXY, "");  // every host, whatever no_proxy says
  }
  curl_api()->easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_api()->easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_api()->easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_api()->easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_api()->easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_api()->easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  if (request.body) {
    curl_api()->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_api()->easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") curl_api()->easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_api()->easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_api()->easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_api()->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_api()->easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else {
    curl_api()->easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode rc = curl_api()->easy_perform(h);
  // The list, the error buffer and the transfer die with this call; the handle must not point at them.
  curl_api()->easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_api()->easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_api()->easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_api()->easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  // A proxy that refused the tunnel (or, for plain http, asked for its credentials) answered for
  // itself: its status is not the server's, and the caller must not read it as one.
  long connect_code = 0;
  curl_api()->easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  if (connect_code != 0 && !is_2xx(connect_code)) return make_error(proxy_refused_text(connect_code));
  if (rc == CURLE_OK && transfer.status == 407) return make_error(proxy_refused_text(407));
  if (transfer.too_large)
    return make_error("The reply is larger than " + std::to_string(opt.max_body_bytes) + " bytes");
  if (transfer.stopped) return make_error("The transfer was stopped");
  if (rc == CURLE_OK) {
    curl_api()->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
  }
  const std::string text =
      without_proxy_credentials(errbuf[0] ? std::string(errbuf) : std::string(curl_api()->easy_strerror(rc)), proxy);
  if (transfer.skipped_error_body) {
    response.status = transfer.status;
    return response;
  }
  // The answer's head came whole: a final status with a body that broke off.
  // A redirect whose next hop failed is no answer.
  if (transfer.headers_done && (is_2xx(transfer.status) || transfer.status >= 400)) {
    response.status = transfer.status;
    response.body_error = text;
    return response;
  }
  return make_error(text);
}

}  // namespace qv::http
