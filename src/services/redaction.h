#pragma once
// What may leave the machine or reach a stored log: texts with the user's file
// paths, file names and local addresses replaced by placeholders, and with
// credentials quoted inside them replaced as well. Shared by the error log and
// the batch summaries.
#include <string>
#include <string_view>

#include "core/json.h"

namespace qv {

inline constexpr const char* kRedacted = "[redacted]";

// Whether a member or parameter of this name may hold a credential (tokens,
// keys, codes, passwords, secrets, authorization, cookies, sessions, signatures).
bool is_secret_member_name(std::string_view key);
// `text` with file paths, file URLs and local addresses as "<path>", and names
// of media files as "<file>".
std::string redact_paths(std::string_view text);
// `text` with the credentials quoted in it replaced: authorization schemes'
// values, cookie headers, parameters and JSON members named like secrets, a
// quoted text after a word for a password or token, the rest of a credential
// continued on the next line, one-time codes next to an otp or code word (not a
// number a word calls a port, line, column, status or size), the password of an
// address, signed tokens of three dotted base64url parts, and runs of 32 or more
// base64, base64url or hex characters. E-mail addresses keep only their domain
// ("***@example.com").
std::string redact_secrets(std::string_view text);
// Both of the above.
std::string redact_text(std::string_view text);
// Every text at every depth through redact_text, and the values of members
// named like secrets replaced whole.
json redact_json(const json& value);

}  // namespace qv
