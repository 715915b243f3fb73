#pragma once
// The account service as this build knows it, and the client that every
// exchange with it goes through: a method, the base URL followed by a path
// under "/api/", the three identification headers, an optional bearer token
// and an optional compact JSON body.
#include <filesystem>
#include <optional>
#include <string>

#include "core/http.h"
#include "core/json.h"
#include "core/result.h"
#include "core/version.h"

namespace qv {

struct AccountService {
  // https://host[:port] with no trailing slash; empty when the build names no service.
  std::string base_url;
  std::string api_key;
  // Trust only the certificates in this file (a private test service); none: the system's roots.
  std::optional<std::filesystem::path> ca_file;
};

// The service named by the build's settings.
const AccountService& configured_account_service();

// The passphrase of the user-info file set by the build, or none.
std::optional<std::string> configured_user_info_passphrase();

// "Windows Store" for a store installation, else "Windows"; asked afresh each time.
std::string account_platform_text();

// Transport failure text when the build names no account service.
extern const char* const kNoAccountServiceText;

class AccountClient {
 public:
  explicit AccountClient(const AccountService& service);

  // Sends one request; `bearer` adds "Authorization: Bearer <token>" (an empty
  // token sends "Bearer " and nothing after it). A body also sets Content-Type.
  Result<http::Response> send(const std::string& method, const std::string& path,
                              const std::optional<json>& body = std::nullopt,
                              const std::optional<std::string>& bearer = std::nullopt);

 private:
  AccountService service_;
  http::Client client_;
};

// One new client per operation, used for all the requests of that operation.
AccountClient build_account_client(const AccountService& service = configured_account_service());

}  // namespace qv
