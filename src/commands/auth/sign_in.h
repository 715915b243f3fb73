#pragma once
// Sign-in by a one-time code sent by e-mail, sign-out on this machine, and the
// stored profile for the page.
#include <optional>
#include <string>

#include "commands/command.h"
#include "core/json.h"
#include "core/result.h"
#include "services/account_service.h"

namespace qv {

// The address trimmed of white space and lower-cased; the code only trimmed.
std::string normalize_email(const std::string& email);
std::string normalize_otp(const std::string& otp);

// true when the service accepted the request (a 2xx reply that does not say
// "success": false); an error when no reply came.
Result<bool> send_otp(const AccountService& service, const std::string& email);
// true after storing the sign-in; false when the service refused (a status
// outside 2xx, or a reply that says "success": false, whose message is logged),
// its reply is not JSON, or the sign-in could not be stored; an error when no
// reply came. A refusal leaves the stored sign-in as it was.
Result<bool> verify_otp(const AccountService& service, const std::string& email, const std::string& otp);
// Forgets the sign-in on this machine (the service is not told).
void logout();
// The stored user (null included); the stored value without its tokens when it
// has no user; null when nothing can be read.
json get_user_info();

// The stored value as a user to show: no tokens or their expiry, at the top
// level or inside `data`.
json without_tokens(json value);

namespace cmd {
CommandOutcome send_otp(const CommandRequest&);
CommandOutcome verify_otp(const CommandRequest&);
CommandOutcome logout(const CommandRequest&);
CommandOutcome get_user_info(const CommandRequest&);
}  // namespace cmd

}  // namespace qv
