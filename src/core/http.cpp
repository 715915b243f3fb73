#include "core/http.h"

#include <curl/curl.h>
#include <signal.h>

#include <cctype>
#include <mutex>

namespace qv::http {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // With CURLOPT_NOSIGNAL (needed with threads) a peer that closes a TLS
    // connection mid-write would otherwise end the process with SIGPIPE.
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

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

bool is_https_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size() || !same_name(url.substr(0, scheme.size()), scheme)) return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  CURL* handle = nullptr;
  std::string* body = nullptr;
  const BodySink* sink = nullptr;
  std::size_t max_body = 0;
  bool too_large = false;
  bool stopped = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  // Only a successful body is streamed; an error page is kept for the caller to judge.
  if (t->sink && status >= 200 && status <= 299) {
    curl_off_t length = -1;
    curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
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

struct Client::Impl {
  Options options;
  CURL* handle = nullptr;
  ~Impl() {
    if (handle) curl_easy_cleanup(handle);
  }
};

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->options = std::move(options);
  impl_->handle = curl_easy_init();
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result<Response> Client::send(const Request& request) { return send(request, BodySink{}); }

Result<Response> Client::send(const Request& request, const BodySink& sink) {
  const Options& opt = impl_->options;
  if (!impl_->handle) return make_error("The HTTP client could not be started");
  if (!is_https_url(request.url)) return make_error("Only https addresses can be requested");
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
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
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
  curl_easy_reset(h);  // keeps the connection cache for the next request
  Response response;
  Transfer transfer{h, &response.body, sink ? &sink : nullptr, opt.max_body_bytes};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (opt.ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, opt.ca_file->c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
  if (opt.total_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.total_timeout.count()));
  if (opt.stall_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opt.stall_timeout.count()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  // The list and the error buffer die with this call; the handle must not point at them.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (transfer.too_large)
    return make_error("The reply is larger than " + std::to_string(opt.max_body_bytes) + " bytes");
  if (transfer.stopped) return make_error("The transfer was stopped");
  if (rc != CURLE_OK) return make_error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace qv::http
