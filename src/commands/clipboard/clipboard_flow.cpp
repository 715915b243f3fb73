#include "commands/clipboard/clipboard_flow.h"

namespace qv {

void compress_clipboard_and_notify(AppHandle&) {}

}  // namespace qv
