/*
 * Decides whether the stored sign-in still holds by asking the account service with the stored
 * access token, and renews the tokens if that fails with 401. The stored record is read once, and
 * later changes go through a compare-and-replace against that copy. Results fall into three
 * states: signed out, online, or offline with the stored user. Unclear answers lead to offline, so
 * a network or server failure does not cost the user the sign-in.
 */
#include "commands/auth/login_status.h"

#include <mutex>
#include <optional>

#include "commands/auth/sign_in.h"
#include "core/log.h"
#include "services/user_info.h"

namespace qv {

namespace {

constexpr const char* kCheckPath = "/api/auth/verify/me";
constexpr const char* kRenewPath = "/api/refresh-token";

// The top-level text, else the one inside `data`, else empty.
std::string stored_token(const json& stored, const char* key) {
  // A top-level string wins even when it is empty. A top-level value of another type is passed
  // over in favour of the one inside `data`.
  if (const json* v = find_member(stored, key); v && v->is_string()) return v->get<std::string>();
  if (const json* data = find_member(stored, "data"))
    if (const json* v = find_member(*data, key); v && v->is_string()) return v->get<std::string>();
  return {};
}

json cached_user(const json& stored) {
  if (const json* u = find_member(stored, "user")) return *u;
  if (const json* data = find_member(stored, "data"))
    if (const json* u = find_member(*data, "user")) return *u;
  // With no user member, the record itself stands in for the user, with the tokens removed because
  // this value goes to the page.
  return without_tokens(stored);
}

// Prefers the user inside `data`, the reverse of cached_user, and keeps the stored user when the
// reply names none.
json confirmed_user(const json& reply, const json& cached) {
  if (const json* data = find_member(reply, "data"))
    if (const json* u = find_member(*data, "user")) return *u;
  if (const json* u = find_member(reply, "user")) return *u;
  return cached;
}

AuthStatus signed_out() { return {false, nullptr, false}; }
AuthStatus offline(const json& user) { return {true, user, true}; }
AuthStatus online(const json& user) { return {true, user, false}; }

}  // namespace

// ordered_json keeps insertion order, whereas plain json would sort the keys and put offline
// before user.
ordered_json AuthStatus::to_json() const {
  ordered_json o;
  o["loggedIn"] = logged_in;
  o["user"] = ordered_json(user);
  o["offline"] = offline;
  return o;
}

AuthStatus check_login_status(const AccountService& service) {
  static std::mutex one_check_at_a_time;
  // Taken before the file is read and held through the requests, so a waiting check reads the
  // tokens that the previous one stored.
  std::lock_guard<std::mutex> lock(one_check_at_a_time);

  const UserInfoFile file = UserInfoFile::standard();
  auto stored = file.read();
  if (!stored) return signed_out();

  // What the file holds as far as this check knows. Changes apply only while
  // it still holds that, so a sign-in or sign-out made meanwhile survives.
  json current = std::move(*stored);
  // Passing nullopt removes the record. After a successful replacement, current must follow the
  // file, or the later update of the user would compare against the old tokens and be skipped.
  auto apply = [&](const std::optional<json>& next) {
    auto changed = file.replace_if_unchanged(current, next);
    if (!changed) log_line("The sign-in could not be updated: " + changed.error());
    else if (*changed && next) current = *next;
  };

  const std::string access = stored_token(current, "accessToken");
  const std::string refresh = stored_token(current, "refreshToken");
  const json cached = cached_user(current);
  if (access.empty() && refresh.empty()) {
    apply(std::nullopt);
    return signed_out();
  }

  AccountClient client = build_account_client(service);
  std::optional<http::Response> final_reply;
  if (!access.empty()) {
    auto check = client.send("GET", kCheckPath, std::nullopt, access);
    if (!check) return offline(cached);
    final_reply.emplace(std::move(*check));
  }

  // Renewal is for a missing access token or a 401. A status such as 500 says nothing about the
  // token and ends as offline below.
  if ((!final_reply || final_reply->status == 401) && !refresh.empty()) {
    auto renewal = client.send("POST", kRenewPath, json{{"refreshToken", refresh}});
    std::optional<std::string> new_access, new_refresh;
    if (renewal && renewal->success()) {
      if (auto body = parse_json(renewal->body)) {
        if (const json* a = find_member(*body, "accessToken"); a && a->is_string()) new_access = a->get<std::string>();
        if (const json* r = find_member(*body, "refreshToken"); r && r->is_string())
          new_refresh = r->get<std::string>();
      }
    }
    if (new_access) {
      json next = current;
      next["accessToken"] = *new_access;
      if (new_refresh) next["refreshToken"] = *new_refresh;
      // The new tokens are stored before the second check, so they are kept even if that check
      // gets no reply.
      apply(next);
      auto again = client.send("GET", kCheckPath, std::nullopt, *new_access);
      if (again) final_reply.emplace(std::move(*again));
      else final_reply.reset();
    } else if (final_reply) {
      // After a 401 only a definite refusal of the renewal ends the sign-in:
      // no reply or a server failure settles nothing.
      const bool refused = renewal && ((renewal->status >= 400 && renewal->status <= 499) || renewal->success());
      // A 503 on renewal stops here as offline, while a 403 goes on to the 401 case below and
      // signs out.
      if (!refused) return offline(cached);
    }
  }

  if (!final_reply) return offline(cached);
  if (final_reply->success()) {
    auto body = parse_json(final_reply->body);
    // A success status with a body that is not JSON, such as an HTML page, does not confirm the
    // user.
    if (!body) return offline(cached);
    json user = confirmed_user(*body, cached);
    // Starts from current, which already holds any renewed tokens, so only the user changes.
    json next = current;
    next["user"] = user;
    apply(next);
    return online(user);
  }
  if (final_reply->status == 401) {
    apply(std::nullopt);
    return signed_out();
  }
  return offline(cached);
}

namespace cmd {
CommandOutcome check_login_status(const CommandRequest&) {
  return qv::check_login_status(configured_account_service()).to_json();
}
}  // namespace cmd

}  // namespace qv
