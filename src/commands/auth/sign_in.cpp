/*
 * Signs the user in with a one-time code sent by email, and reads or removes the stored sign-in.
 * send_otp asks the service for a code, then verify_otp trades the code for tokens and writes them
 * with the user as one record. For both calls, a missing reply is an error, while a refusal is a
 * plain false. get_user_info takes the user from that record, and logout deletes it.
 */
#include "commands/auth/sign_in.h"

#include <cstdint>
#include <limits>

#include "command_arg_readers.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "services/redaction.h"
#include "services/user_info.h"

namespace qv {

namespace {

// An integer that fits a signed 64-bit value, else null.
json expires_at(const json& source) {
  if (!source.is_object()) return nullptr;
  auto it = source.find("expiresAt");
  if (it == source.end()) return nullptr;
  // Unsigned values are tested first because is_number_integer is true for them too.
  // 9223372036854775807 is kept, while one more would not fit and gives null.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return nullptr;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return nullptr;
}

// A reply that says it failed ({"success": false, "message": "Invalid OTP"}) is a refusal,
// whatever its status; its message is logged, since the page shows its own text.
bool says_it_failed(const std::optional<json>& body, const char* what) {
  if (!body || !body->is_object()) return false;
  const json* flag = find_member(*body, "success");
  // Only an explicit boolean false counts as a refusal. A reply without the flag, or with a flag
  // of another type, is not one.
  if (!flag || !flag->is_boolean() || flag->get<bool>()) return false;
  const std::string message = read_string(*body, {"message", "error"}).value_or("");
  // The message comes from the service and may repeat what the user entered, so it is redacted
  // before it is logged.
  log_line(std::string(what) + " was refused by the account service" +
           (message.empty() ? std::string() : ": " + redact_text(message)));
  return true;
}

}  // namespace

std::string normalize_email(const std::string& email) { return to_lower_utf8(std::string(trim_unicode_space(email))); }
std::string normalize_otp(const std::string& otp) { return std::string(trim_unicode_space(otp)); }

// Works on its own copy and removes the token fields at the top level and directly inside `data`,
// the two places where stored_token looks. Deeper levels are left alone.
json without_tokens(json value) {
  auto strip = [](json& obj) {
    for (const char* k : {"accessToken", "refreshToken", "expiresAt"}) obj.erase(k);
  };
  if (value.is_object()) {
    strip(value);
    auto data = value.find("data");
    if (data != value.end() && data->is_object()) strip(*data);
  }
  return value;
}

Result<bool> send_otp(const AccountService& service, const std::string& email) {
  AccountClient client = build_account_client(service);
  auto reply = client.send("POST", "/api/send-otp", json{{"email", normalize_email(email)}});
  if (!reply) return reply.failure();
  if (!reply->success()) return false;
  // A success status with a body that is not JSON still counts as sent, unlike in verify_otp,
  // which needs the body for its tokens.
  return !says_it_failed(parse_json(reply->body), "The code request");
}

Result<bool> verify_otp(const AccountService& service, const std::string& email, const std::string& otp) {
  AccountClient client = build_account_client(service);
  auto reply =
      client.send("POST", "/api/verify-otp", json{{"email", normalize_email(email)}, {"otp", normalize_otp(otp)}});
  if (!reply) return reply.failure();
  if (!reply->success()) return false;
  auto body = parse_json(reply->body);
  if (!body || says_it_failed(body, "The sign-in")) return false;  // the stored sign-in stays as it was

  const json* source = &*body;
  if (body->is_object()) {
    auto data = body->find("data");
    // The fields may sit inside `data` or at the top level, and `data` wins when it is present.
    if (data != body->end()) source = &*data;
  }
  // Fallback for a reply without a user: the email as the caller gave it, not the normalized form
  // that was sent.
  json user = json{{"email", email}};
  if (source->is_object()) {
    auto it = source->find("user");
    if (it != source->end()) user = *it;
  }
  // The record is flat whatever shape the reply had, so stored_token finds the tokens at the top
  // level. A missing token is stored as an empty text, which check_login_status treats as absent.
  json info = {{"accessToken", read_string(*source, {"accessToken"}).value_or("")},
               {"expiresAt", expires_at(*source)},
               {"refreshToken", read_string(*source, {"refreshToken"}).value_or("")},
               {"user", std::move(user)}};
  if (auto st = write_user_info(info); !st) {
    // Answering true would show a sign-in that the next check finds missing.
    log_line("The sign-in could not be stored: " + st.error());
    return false;
  }
  return true;
}

void logout() {
  // A failed removal is only logged, since this function has no result to carry it.
  if (auto st = delete_user_info(); !st) log_line("The sign-in could not be removed: " + st.error());
}

json get_user_info() {
  auto stored = read_user_info();
  // Null tells the page that no stored sign-in could be read.
  if (!stored) return nullptr;
  if (stored->is_object()) {
    auto it = stored->find("user");
    if (it != stored->end()) return *it;
  }
  // A record without a top-level user is returned as a whole, so the tokens are removed first.
  return without_tokens(std::move(*stored));
}

namespace cmd {

CommandOutcome send_otp(const CommandRequest& req) {
  auto r = qv::send_otp(configured_account_service(), cmd_args::SendOtp::from(req).email);
  // Only a missing reply rejects the command. A refusal reaches the page as the value false.
  if (!r) return r.failure();
  return json(*r);
}

CommandOutcome verify_otp(const CommandRequest& req) {
  const auto a = cmd_args::VerifyOtp::from(req);
  auto r = qv::verify_otp(configured_account_service(), a.email, a.otp);
  if (!r) return r.failure();
  return json(*r);
}

CommandOutcome logout(const CommandRequest&) {
  qv::logout();
  return json(true);
}

CommandOutcome get_user_info(const CommandRequest&) { return qv::get_user_info(); }

}  // namespace cmd
}  // namespace qv
