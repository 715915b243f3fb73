#pragma once
#include "core/app_handle.h"

namespace qv {

// The shortcut's and the tray's clipboard flow: compresses the clipboard's image
// with the stored clipboard settings and reports it. Does nothing until the
// clipboard commands are built.
void compress_clipboard_and_notify(AppHandle& app);

}  // namespace qv
