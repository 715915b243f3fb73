#include "engine/pipeline/size_search.h"

#include <cmath>
#include <limits>
#include <optional>

#include "core/huge_pages.h"

namespace qv {

std::uint64_t target_bytes_from_mb(double mb) {
  double bytes = mb * 1024.0 * 1024.0;
  if (!(bytes > 0)) return 0;  // negative, zero or NaN
  if (bytes >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

namespace {
std::uint32_t scaled_side(std::uint32_t side, double scale) {
  double v = std::round(static_cast<double>(side) * scale);
  if (v < MIN_TARGET_DIMENSION) v = MIN_TARGET_DIMENSION;
  if (v > 4294967295.0) v = 4294967295.0;
  return static_cast<std::uint32_t>(v);
}
}  // namespace

SizeAttempt search_target_size(const DecodedImage& base, const AttemptEncoder& encode, SizeAttempt first,
                               std::uint64_t target, const AttemptResizer& resize, const AttemptKey& key) {
  if (first.size() <= target) return first;
  SizeAttempt delivered = std::move(first);
  std::uint8_t q = delivered.quality;
  // The key of what the delivered bytes were made from, while that is the base image.
  std::optional<int> base_key;
  if (key) base_key = key(base, q);
  double scale = 1.0;
  DecodedImage scaled;  // the working image once a round has scaled
  bool has_scaled = false;
  std::uint32_t w = base.width, h = base.height;
  // After the six rounds a file still over the target goes on shrinking until it fits or
  // both sides stand at the floor: a limit the user set is met whenever it can be.
  for (int rounds = 0;;) {
    if (q < SCALE_BELOW_QUALITY) {
      scale *= TARGET_SCALE_STEP;
      const std::uint32_t sw = scaled_side(base.width, scale), sh = scaled_side(base.height, scale);
      if (rounds >= TARGET_SIZE_ROUNDS && has_scaled && sw == w && sh == h) break;  // nothing smaller to try
      w = sw;
      h = sh;
      scaled = resize(base, w, h);  // always from the base image
      has_scaled = true;
    } else {
      int next = static_cast<int>(q) - TARGET_QUALITY_STEP;
      q = static_cast<std::uint8_t>(next < TARGET_QUALITY_FLOOR + 1 ? TARGET_QUALITY_FLOOR : next);
      if (!has_scaled && base_key && key(base, q) == *base_key) {
        delivered.quality = q;  // the same bytes again, still above the target
        ++rounds;
        continue;
      }
    }
    if (!has_scaled && key) base_key = key(base, q);
    auto bytes = encode(has_scaled ? scaled : base, q);
    if (bytes.ok() && !bytes->empty()) {
      delivered.bytes = std::move(*bytes);
      delivered.quality = q;
      delivered.width = w;
      delivered.height = h;
    }
    ++rounds;
    if (delivered.size() <= target) break;
  }
  return delivered;
}

Result<SizeAttempt> step_quality_down(const DecodedImage& base, const AttemptEncoder& encode, SizeAttempt first,
                                      std::uint64_t original_size, const AttemptKey& key) {
  SizeAttempt delivered = std::move(first);
  std::uint8_t q = delivered.quality;
  std::optional<int> delivered_key;
  if (key) delivered_key = key(base, q);
  while (q >= RETRY_QUALITY_MIN) {
    int next = static_cast<int>(q) - RETRY_QUALITY_STEP;
    q = static_cast<std::uint8_t>(next < RETRY_QUALITY_MIN ? RETRY_QUALITY_FLOOR : next);
    if (delivered_key && key(base, q) == *delivered_key) {
      delivered.quality = q;  // the same bytes again, still not smaller
      continue;
    }
    // With a key the encodings can be made again, so the delivered bytes need not be held
    // beside the next attempt's working memory: should it fail, they are encoded anew.
    const std::uint8_t held_quality = delivered.quality;
    if (key) {
      const bool large = delivered.bytes.size() >= kHugePageWorthy;
      std::string().swap(delivered.bytes);
      if (large) return_free_memory();
    }
    if (key) delivered_key = key(base, q);
    auto bytes = encode(base, q);
    if (!bytes.ok() || bytes->empty()) {
      if (key) {
        auto again = encode(base, held_quality);
        if (!again.ok()) return again.failure();
        delivered.bytes = std::move(*again);
      }
      break;
    }
    delivered.bytes = std::move(*bytes);
    delivered.quality = q;
    if (delivered.size() < original_size) break;
  }
  return delivered;
}

}  // namespace qv
