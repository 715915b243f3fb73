#pragma once
// HEIC and AVIF files written with libheif's encoder: a rotation or mirroring (irot/imir), an
// alpha image, an nclx or ICC colour box. libheif is opened as the engine opens it, so the test
// processes that write none do not load it and its codecs.
#include <filesystem>
#include <optional>
#include <string>

#include "engine/image/image.h"

namespace qv::testing {

struct HeifSpec {
  bool avif = true;     // AV1, else HEVC
  int orientation = 1;  // as EXIF means it: the turn or mirror that shows the stored pixels
  struct Nclx {
    int primaries, transfer;  // H.273 codes; matrix BT.601, full range
  };
  std::optional<Nclx> nclx;
  std::string icc;  // an ICC profile in a colr box
  int quality = 95;
};

// `stored` (RGB8 or RGBA8, the pixels as coded) written to `path`; an empty text on success, else
// why not (for instance no encoder of that kind on this machine).
std::string write_heif(const std::filesystem::path& path, const DecodedImage& stored, const HeifSpec& spec);

}  // namespace qv::testing
