#pragma once
// The tray icon's PNG images (RGBA, 8 bits a channel), in the order they are tried: 44x44, 22x22, 32x32.
#include <cstddef>
#include <string_view>
#include <vector>

namespace qv {
std::vector<std::string_view> embedded_tray_icons();
}  // namespace qv
