#include "commands/system/external_url.h"

#include <algorithm>

#include "command_arg_readers.h"
#include "core/log.h"
#include "services/account_service.h"

namespace qv {

namespace {
bool is_web_address(const std::string& s) { return s.starts_with("http://") || s.starts_with("https://"); }
}  // namespace

std::optional<std::string> external_url_target(const std::string& url, const std::string& base_url) {
  if (is_web_address(url)) return url;
  // Without a service the address would be a local path: nothing opens then.
  if (!is_web_address(base_url)) return std::nullopt;
  return base_url + "/" + url.substr(std::min(url.find_first_not_of('/'), url.size()));
}

namespace cmd {

CommandOutcome open_external_url(const CommandRequest& req) {
  const auto target =
      external_url_target(cmd_args::OpenExternalUrl::from(req).url, configured_account_service().base_url);
  if (target && req.app) {
    // Only that something failed: the address may carry what the user typed.
    if (auto st = req.app->open_with_default(*target); !st) log_line("A web page could not be opened");
  }
  return json{{"success", true}};
}

}  // namespace cmd
}  // namespace qv
