/*
 * Puts the question to the image codecs in turn, stopping at the first yes.
 */
#include "engine/pipeline/color_head.h"

#include "engine/codecs/image_codec.h"

namespace qv {

bool holds_cmyk_or_icc(std::string_view head) {
  // A codec may leave the hook null; it is then skipped.
  for (const ImageCodec* c : image_codecs())
    if (c->holds_cmyk_or_icc && c->holds_cmyk_or_icc(head)) return true;
  return false;
}

}  // namespace qv
