/*
 * Posts a review with the stored access token and keeps two kinds of failure apart: a request
 * without a reply comes back as an error, a refusing reply as an ordinary answer with its status.
 */
#include "commands/system/review.h"

#include "command_arg_readers.h"
#include "services/user_info.h"

namespace qv {

Result<json> submit_review(const AccountService& service, const json& review_data) {
  AccountClient client = build_account_client(service);
  const auto info = read_user_info();
  const std::string token = info ? read_string(*info, {"accessToken"}).value_or("") : std::string();
  auto reply = client.send("POST", "/api/reviews", review_data, token);
  if (!reply) return reply.failure();
  json answer = json::object();
  if (!reply->success()) {
    // Answering success here would tell the user a lost review was sent.
    answer["error"] = "The review was not accepted (status " + std::to_string(reply->status) + ")";
    answer["status"] = reply->status;
    answer["success"] = false;
    return answer;
  }
  // A body that does not parse still counts as accepted, since the status alone has decided that
  // above.
  auto body = parse_json(reply->body);
  answer["data"] = body ? *body : json{{"success", true}};
  answer["success"] = true;
  return answer;
}

namespace cmd {
CommandOutcome submit_review(const CommandRequest& req) {
  return qv::submit_review(configured_account_service(), cmd_args::SubmitReview::from(req).review_data);
}
}  // namespace cmd

}  // namespace qv
