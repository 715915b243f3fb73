#pragma once
// Upload of unsent batch summaries (services/batch_summary.h) to the account service.
// Accepted batches are marked sent in the history.
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "services/account_service.h"

namespace qv {

// What the stored sign-in gives a summary: the access token (top-level
// accessToken, else empty) and the user id when one is known (user.id when the
// user record has one, else the top-level id; a non-empty text other than "anonymous").
struct SignedInUser {
  std::string access_token;
  std::optional<std::string> user_id;
};
SignedInUser signed_in_user(const std::optional<json>& user_info);

// One pass over the waiting batches of the history (synced false), one request
// each, then the marks. Passes run one at a time per service (also across
// processes); a start during a pass asks for one more. Answers {"synced": n}:
// what the pass it ran sent, or, for a call that came during a pass, what that
// pass and the one after it sent. No member names a file or folder by
// construction (services/summary_texts.h): reasons are fixed sentences,
// types known extensions, and copied texts lose the batch's names, then pass the
// error log's redaction.
json sync_compression_analytics(const AccountService& service);
// The same against the build's service; never fails.
Result<json> sync_compression_analytics();
// Starts a pass in the background and returns at once.
void spawn_analytics_sync(const AccountService& service = configured_account_service());

}  // namespace qv
