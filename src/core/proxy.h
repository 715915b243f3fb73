#pragma once
// The proxy address the user stored on the settings page, in the home folder
// (0600: it may carry a user name and password). Every HTTP request goes
// through it when one is stored; the text is never logged.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qv {

inline constexpr const char* kProxyFileName = ".quorvane-proxy.txt";

// A non-empty text replaces the stored one as given (bytes unchanged); the empty
// text deletes it.
Status store_proxy(std::string_view text);
// The stored text trimmed of Unicode white space at both ends; "" when none is
// stored or the file cannot be read or is not UTF-8.
std::string stored_proxy();

// `text` with the user name and password of `proxy`'s address replaced, so that
// a client's error text cannot pass them on.
std::string without_proxy_credentials(std::string text, std::string_view proxy);

}  // namespace qv
