/*
 * Saves, reloads and masks one proxy address; the text is stored unchecked, and is validated and
 * trimmed only on reading.
 */
#include "core/proxy.h"

#include <vector>

#include "core/fs.h"
#include "core/text.h"
#include "core/user_file.h"

namespace qv {

Status store_proxy(std::string_view text) {
  const UserFile file = UserFile::in_home(kProxyFileName);
  if (text.empty()) return file.remove();
  return file.write(text);
}

std::string stored_proxy() {
  auto bytes = UserFile::in_home(kProxyFileName).read();
  if (!bytes || !is_valid_utf8(*bytes)) return {};
  return std::string(trim_unicode_space(*bytes));
}

std::string without_proxy_credentials(std::string text, std::string_view proxy) {
  const auto at = proxy.rfind('@');
  if (at == std::string_view::npos) return text;
  const auto scheme = proxy.find("://");
  const std::size_t start = scheme != std::string_view::npos && scheme < at ? scheme + 3 : 0;
  const std::string_view user_info = proxy.substr(start, at - start);
  if (user_info.empty()) return text;
  // The whole "user:password", then the password on its own (a short one would match anything).
  std::vector<std::string_view> parts{user_info};
  if (const auto colon = user_info.find(':'); colon != std::string_view::npos && user_info.size() - colon > 3)
    parts.push_back(user_info.substr(colon + 1));
  // The whole goes first: masking the password first would break its match and leave the user
  // name.
  for (std::string_view part : parts) {
    // Resumes past the three asterisks, so a part made of asterisks cannot match its own mask
    // forever.
    for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 3))
      text.replace(pos, part.size(), "***");
  }
  return text;
}

}  // namespace qv
