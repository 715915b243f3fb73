// Feeds arbitrary bytes to format recognition, header reads and every decoder.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/codecs/codecs.h"

namespace {
// Larger images are valid inputs but make each run slow; the budget itself is covered by unit tests.
constexpr std::uint64_t kMaxFuzzPixels = 8u << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto header = qv::read_image_header(bytes);
  if (header && std::uint64_t{header->width} * header->height > kMaxFuzzPixels) return 0;
  auto img = qv::decode_image(bytes);
  if (!img) return 0;
  const std::uint64_t want =
      std::uint64_t{img->width} * img->height * qv::channels_of(img->color) * qv::bytes_per_sample(img->color);
  if (img->empty() || img->data.size() != want) std::abort();  // a success must carry a whole picture
  // Header and decode agree on the upright size. HEIF headers come from the container's size box, which a
  // damaged file may contradict; the decoded picture's own size is what counts there.
  const bool heif = header && (header->format == qv::ImageFormat::HEIF || header->format == qv::ImageFormat::AVIF);
  if (header && !heif && (header->width != img->width || header->height != img->height)) std::abort();
  return 0;
}
