#pragma once
// The page's error reports: one compact JSON line each in ~/.quorvane-errors.log
// (0600), sent to the account service in one request and removed once it was
// accepted. Nothing secret and no file name is written: members named like
// tokens, keys, codes, authorization or passwords, file paths and media file
// names in texts, and credentials quoted in texts, are replaced before a line is
// written, and again before an upload.
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/command.h"
#include "core/json.h"
#include "services/account_service.h"
#include "services/redaction.h"

namespace qv {

// The entry with every path and name the process has been handed or has written
// (scrub_known_names_json), secret members' values, and the paths and credentials
// in its texts, replaced at every depth (redact_json).
json redact_error_entry(json entry);

// An object gets the members it lacks: timestamp (digits as text), osInfo,
// appVersion, platform. Anything else is kept as it is.
json complete_error_entry(json data, std::uint64_t now_ms);

// Tags each object entry with email, userEmail and userId where it has none.
json tag_error_entries_with_user(json entries, const std::string& email, const std::string& user_id);

// Completes, cleans and appends one entry, then starts an upload. Answers true.
json log_error(const json& error_data, const AccountService& service = configured_account_service());

// Sends the complete lines of the log that parse as JSON; on acceptance removes
// exactly the bytes it read (lines appended meanwhile stay). Passes run one at a
// time; a start during one asks for one more. Always true.
bool sync_errors(const AccountService& service);
void spawn_error_upload(const AccountService& service = configured_account_service());

namespace cmd {
CommandOutcome log_error(const CommandRequest&);
CommandOutcome sync_errors(const CommandRequest&);
}  // namespace cmd

}  // namespace qv
