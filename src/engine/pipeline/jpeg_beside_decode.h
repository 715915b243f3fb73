#pragma once
// JPEG to JPEG at the source's size as a pipe from a decoder into an encoder runs it: the decode on
// a thread of its own, a short lead of rows ahead of the calling thread, which encodes each row once
// it has landed. A photo so takes about the longer of the two rather than their sum, its rows are
// encoded while still in the cache, and beside busy programs a batch's worker gets the share of the
// processor two piped processes get rather than the one of a single thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "engine/codecs/codecs.h"

namespace qv {

struct DecodedAndEncoded {
  Result<DecodedImage> decoded;  // what decode_image gives for the bytes
  // encode_image_bytes(*decoded, JPEG, quality), made beside the decode; none where the rows as
  // decoded are not the image's pixels (a colour profile, a turn, grey samples), or where the
  // decode failed.
  std::optional<Result<std::string>> encoded;
};

// `bytes` hold a JPEG. None when no thread can be started: the caller decodes as usual.
std::optional<DecodedAndEncoded> decode_jpeg_beside_encode(std::string_view bytes, StreamEnd end, std::uint8_t quality);

}  // namespace qv
