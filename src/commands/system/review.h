#pragma once
// A review the page put together, sent to the account service on behalf of the
// signed-in user (an empty bearer token when nobody is).
#include "commands/command.h"
#include "core/json.h"
#include "core/result.h"
#include "services/account_service.h"

namespace qv {

// {data: the reply's JSON (or {success: true} when it has none), success: true}
// when the service accepted it; {error, status, success: false} when it refused
// it; the client's error text when no reply came.
Result<json> submit_review(const AccountService& service, const json& review_data);

namespace cmd {
CommandOutcome submit_review(const CommandRequest&);
}  // namespace cmd

}  // namespace qv
