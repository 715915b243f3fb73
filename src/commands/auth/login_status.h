#pragma once
// The login status check: is the stored sign-in still good? Renews the tokens
// once when the service answers 401, keeps the stored user while the service
// cannot be reached, and removes a sign-in that the service refused for good.
#include "commands/command.h"
#include "core/json.h"
#include "services/account_service.h"

namespace qv {

struct AuthStatus {
  bool logged_in = false;
  json user;  // null when signed out
  bool offline = false;
  // {loggedIn, user, offline} in this order.
  ordered_json to_json() const;
};

// Checks run one at a time, so two overlapping checks never both renew with
// the same refresh token.
AuthStatus check_login_status(const AccountService& service);

namespace cmd {
CommandOutcome check_login_status(const CommandRequest&);
}  // namespace cmd

}  // namespace qv
