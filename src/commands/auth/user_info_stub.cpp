// Until the encrypted user-info file is built, nobody is signed in.
#include "commands/auth/user_info.h"

namespace qv {
std::optional<json> read_user_info() { return std::nullopt; }
}  // namespace qv
