// Temporary until the resizer lands: answers the image unscaled.
#include "engine/resize/resize.h"

namespace qv {
DecodedImage resize_image(const DecodedImage& image, std::uint32_t, std::uint32_t) { return image; }
}  // namespace qv
