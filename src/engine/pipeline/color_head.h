#pragma once
// Where an image says its colour: the JPEG markers before the scan, the PNG chunks before the
// data, the WebP header, the first TIFF directory. A file no decoder reads is kept unchanged
// with its own reason when these say CMYK or ICC.
#include <cstddef>
#include <string_view>

namespace qv {

// The bytes from the start of a file that hold all of those.
inline constexpr std::size_t kColorHeadBytes = 256 * 1024;

// Whether the first bytes of an image say CMYK colour or carry an ICC profile (JPEG, PNG, WebP, TIFF).
bool holds_cmyk_or_icc(std::string_view head);

}  // namespace qv
