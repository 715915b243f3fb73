/*
 * Decodes the account service's settings from hex constants set by the build and sends requests to
 * that service. A client keeps its own copy of the service description, and each send builds the
 * URL, the identification headers and the optional token and JSON body from it. Without a base URL
 * nothing is sent and a fixed error text comes back.
 */
#include "services/account_service.h"

#include <chrono>

#include "services/store_install.h"

namespace qv {

namespace build {
// Generated from the build's settings (cmake/AccountSettings.cmake).
extern const char* const kAccountServiceBaseUrlHex;
extern const char* const kDesktopApiKeyHex;
extern const char* const kUserInfoPassphraseHex;
}  // namespace build

namespace {

// Expects hex digits only, in either case, and takes them in pairs up to the terminator: "41"
// gives 'A'. The | 0x20 folds 'F' to 'f', which gives 15.
std::string from_hex(const char* hex) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (const char* p = hex; p[0] && p[1]; p += 2) out += static_cast<char>(digit(p[0]) << 4 | digit(p[1]));
  return out;
}

http::Headers identification_headers(const AccountService& service) {
  return {{"x-desktop-api-key", service.api_key},
          {"x-desktop-platform", account_platform_text()},
          {"x-app-version", kAppVersion}};
}

http::Options client_options(const AccountService& service) {
  http::Options o;
  o.connect_timeout = std::chrono::seconds(10);
  o.total_timeout = std::chrono::seconds(30);
  o.ca_file = service.ca_file;
  return o;
}

}  // namespace

const char* const kNoAccountServiceText = "No account service is configured in this build";

const AccountService& configured_account_service() {
  // Decoded once, on the first call; the reference stays valid for the rest of the program.
  static const AccountService service{from_hex(build::kAccountServiceBaseUrlHex), from_hex(build::kDesktopApiKeyHex),
                                      std::nullopt};
  return service;
}

std::optional<std::string> configured_user_info_passphrase() {
  std::string p = from_hex(build::kUserInfoPassphraseHex);
  // An empty constant means the build sets no passphrase.
  if (p.empty()) return std::nullopt;
  return p;
}

std::string account_platform_text() { return detect_store_install() ? "Windows Store" : "Windows"; }

AccountClient::AccountClient(const AccountService& service)
    : service_(service), client_([&] {
        http::Options o = client_options(service);
        o.default_headers = identification_headers(service);
        return o;
      }()) {}

Result<http::Response> AccountClient::send(const std::string& method, const std::string& path,
                                           const std::optional<json>& body, const std::optional<std::string>& bearer) {
  // Without this check the URL would be a bare path with no host.
  if (service_.base_url.empty()) return make_error(kNoAccountServiceText);
  http::Request req;
  req.method = method;
  req.url = service_.base_url + path;
  // Set on the request too, so they travel even if the client's defaults were lost.
  req.headers = identification_headers(service_);
  if (bearer) req.headers.push_back({"Authorization", "Bearer " + *bearer});
  if (body) {
    // Compact output. The replace handler swaps invalid UTF-8 for U+FFFD, where the default would
    // throw.
    req.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  auto reply = client_.send(req);
  // A reply cut off mid-body is no reply: the account flows judge only whole answers.
  if (reply && reply->body_error) return make_error(*reply->body_error);
  return reply;
}

AccountClient build_account_client(const AccountService& service) { return AccountClient(service); }

}  // namespace qv
