#pragma once
// The two loops that re-encode a file after its first encoding: the target-size
// search and the plain quality retry. Every attempt is encoded into memory; the
// bytes handed back are those of the last attempt that succeeded, so a failed
// attempt can never be delivered.
#include <cstdint>
#include <functional>
#include <string>

#include "core/result.h"
#include "engine/image/image.h"

namespace qv {

inline constexpr int TARGET_SIZE_ROUNDS = 6;  // the first pass; a file still over goes on being scaled
inline constexpr std::uint8_t TARGET_QUALITY_STEP = 20;
inline constexpr std::uint8_t TARGET_QUALITY_FLOOR = 25;
inline constexpr std::uint8_t SCALE_BELOW_QUALITY = 31;
inline constexpr double TARGET_SCALE_STEP = 0.75;
inline constexpr std::uint32_t MIN_TARGET_DIMENSION = 100;
inline constexpr std::uint8_t RETRY_QUALITY_MIN = 36;
inline constexpr std::uint8_t RETRY_QUALITY_STEP = 15;
inline constexpr std::uint8_t RETRY_QUALITY_FLOOR = 35;

// Encodes one attempt into memory (the format is bound by the caller).
using AttemptEncoder = std::function<Result<std::string>(const DecodedImage&, std::uint8_t quality)>;
using AttemptResizer = std::function<DecodedImage(const DecodedImage&, std::uint32_t, std::uint32_t)>;
// What of the quality the encoder uses for an image: two attempts on the same image whose
// keys are equal give the same bytes, so the second is not encoded at all.
using AttemptKey = std::function<int(const DecodedImage&, std::uint8_t quality)>;

// The attempt that is delivered.
struct SizeAttempt {
  std::string bytes;
  std::uint8_t quality = 0;
  std::uint32_t width = 0, height = 0;
  std::uint64_t size() const { return bytes.size(); }
};

// targetSizeMB x 1 MiB as a byte count: fraction dropped, negative -> 0, saturating.
std::uint64_t target_bytes_from_mb(double mb);

// Lowers quality, then dimensions, until the attempt fits `target`: the six rounds,
// then further scaling rounds (same step, from the base) until it fits or both sides
// stand at the floor. `first` is the first encoding of `base`; the caller tells a miss
// by the delivered size.
SizeAttempt search_target_size(const DecodedImage& base, const AttemptEncoder& encode, SizeAttempt first,
                               std::uint64_t target, const AttemptResizer& resize, const AttemptKey& key = {});

// Lowers quality in steps of 15 (floor 35) while the attempt is not smaller than
// `original_size`; an encoding error ends the loop. With a key, an encoding is taken to be
// made again the same: the delivered bytes are let go while the next attempt is encoded and
// encoded anew when it fails (the error is that of the one made anew, should it fail too).
Result<SizeAttempt> step_quality_down(const DecodedImage& base, const AttemptEncoder& encode, SizeAttempt first,
                                      std::uint64_t original_size, const AttemptKey& key = {});

}  // namespace qv
