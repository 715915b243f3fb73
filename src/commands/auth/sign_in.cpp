#include "commands/auth/sign_in.h"

#include <cstdint>
#include <limits>

#include "commands/auth/user_info.h"
#include "core/fs.h"
#include "core/log.h"

namespace qv {

namespace {

bool is_unicode_space(unsigned cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The code point starting at `i` and its length; a broken sequence counts as one non-space byte.
std::pair<unsigned, std::size_t> code_point_at(const std::string& s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  unsigned cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

std::string trim_unicode_space(const std::string& s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [cp, len] = code_point_at(s, begin);
    if (!is_unicode_space(cp)) break;
    begin += len;
  }
  // From the end: find the last code point that is not white space.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    auto [cp, len] = code_point_at(s, i);
    i += len;
    if (!is_unicode_space(cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string text_member(const json& obj, const char* key) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// An integer that fits a signed 64-bit value, else null.
json expires_at(const json& source) {
  if (!source.is_object()) return nullptr;
  auto it = source.find("expiresAt");
  if (it == source.end()) return nullptr;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return nullptr;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return nullptr;
}

}  // namespace

std::string normalize_email(const std::string& email) { return to_lower_utf8(trim_unicode_space(email)); }
std::string normalize_otp(const std::string& otp) { return trim_unicode_space(otp); }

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
  if (!reply) return make_error(reply.error());
  return reply->success();
}

Result<bool> verify_otp(const AccountService& service, const std::string& email, const std::string& otp) {
  AccountClient client = build_account_client(service);
  auto reply =
      client.send("POST", "/api/verify-otp", json{{"email", normalize_email(email)}, {"otp", normalize_otp(otp)}});
  if (!reply) return make_error(reply.error());
  if (!reply->success()) return false;
  auto body = parse_json(reply->body);
  if (!body) return false;

  const json* source = &*body;
  if (body->is_object()) {
    auto data = body->find("data");
    if (data != body->end()) source = &*data;
  }
  json user = json{{"email", email}};
  if (source->is_object()) {
    auto it = source->find("user");
    if (it != source->end()) user = *it;
  }
  json info = {{"accessToken", text_member(*source, "accessToken")},
               {"expiresAt", expires_at(*source)},
               {"refreshToken", text_member(*source, "refreshToken")},
               {"user", std::move(user)}};
  if (auto st = write_user_info(info); !st) {
    // Answering true would show a sign-in that the next check finds missing.
    log_line("The sign-in could not be stored: " + st.error());
    return false;
  }
  return true;
}

void logout() {
  if (auto st = delete_user_info(); !st) log_line("The sign-in could not be removed: " + st.error());
}

json get_user_info() {
  auto stored = read_user_info();
  if (!stored) return nullptr;
  if (stored->is_object()) {
    auto it = stored->find("user");
    if (it != stored->end()) return *it;
  }
  return without_tokens(std::move(*stored));
}

namespace cmd {

CommandOutcome send_otp(const CommandRequest& req) {
  auto r = qv::send_otp(configured_account_service(), req.args.at("email").get<std::string>());
  if (!r) return make_error(r.error());
  return json(*r);
}

CommandOutcome verify_otp(const CommandRequest& req) {
  auto r = qv::verify_otp(configured_account_service(), req.args.at("email").get<std::string>(),
                          req.args.at("otp").get<std::string>());
  if (!r) return make_error(r.error());
  return json(*r);
}

CommandOutcome logout(const CommandRequest&) {
  qv::logout();
  return json(true);
}

CommandOutcome get_user_info(const CommandRequest&) { return qv::get_user_info(); }

}  // namespace cmd
}  // namespace qv
