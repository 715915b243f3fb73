#pragma once
// The brands of an ISO base media file's "ftyp" box that mark a HEIF file, shared by the codecs'
// content sniffing and the HEIC test of the FFmpeg route, so both take the same files for HEIF.
#include <algorithm>
#include <array>
#include <string_view>

namespace qv {

// The HEVC brands, then the generic image-file brands (AVIF files list these too).
inline constexpr std::array<std::string_view, 12> kHeifBrands = {"heic", "heix", "hevc", "hevx", "heim", "heis",
                                                                 "hevm", "hevs", "mif1", "msf1", "mif2", "miaf"};

constexpr bool is_heif_brand(std::string_view four) {
  return std::find(kHeifBrands.begin(), kHeifBrands.end(), four) != kHeifBrands.end();
}

// A brand that names the file's structure, not its codec: the compatible brands tell HEVC from AV1.
constexpr bool is_generic_heif_brand(std::string_view four) {
  return four == "mif1" || four == "msf1" || four == "mif2" || four == "miaf";
}

}  // namespace qv
