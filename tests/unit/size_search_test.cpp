// The two re-encoding loops, driven by a recording encoder.
#include "engine/pipeline/size_search.h"

#include <gtest/gtest.h>

#include "engine/codecs/codecs.h"
#include "engine/formats.h"
#include "engine/resize/resize.h"
#include "unit/support/photos.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace qv {
namespace {

DecodedImage image(std::uint32_t w, std::uint32_t h) {
  DecodedImage img;
  img.width = w;
  img.height = h;
  img.color = ColorType::RGBA8;
  img.data.assign(static_cast<size_t>(w) * h * 4, 0);
  return img;
}

struct Attempt {
  int quality;
  std::uint32_t width, height;
};

// Encodes to `sizes[k]` bytes on attempt k (the last size repeats); fails on `fail_at`.
struct RecordingEncoder {
  std::vector<std::uint64_t> sizes;
  int fail_at = -1;
  std::vector<Attempt> attempts;

  AttemptEncoder fn() {
    return [this](const DecodedImage& img, std::uint8_t q) -> Result<std::string> {
      int k = static_cast<int>(attempts.size());
      attempts.push_back({q, img.width, img.height});
      if (k == fail_at) return make_error("disk full");
      std::uint64_t n = sizes.empty() ? 1000 : sizes[std::min<size_t>(k, sizes.size() - 1)];
      return std::string(n, static_cast<char>('a' + k));
    };
  }
};

AttemptResizer fake_resize() {
  return [](const DecodedImage&, std::uint32_t w, std::uint32_t h) { return image(w, h); };
}

SizeAttempt first(std::uint64_t size, std::uint8_t q, std::uint32_t w, std::uint32_t h) {
  return SizeAttempt{std::string(size, 'F'), q, w, h};
}

TEST(TargetSearch, Schedules) {
  struct Case {
    const char* name;
    std::uint8_t q;
    std::uint32_t w, h;
    std::vector<Attempt> expected;
  };
  // The six rounds, then (never fitting) on by the same step down to the 100 px floor.
  const std::vector<Case> cases = {
      {"from 80",
       80,
       1000,
       800,
       {{60, 1000, 800},
        {40, 1000, 800},
        {25, 1000, 800},
        {25, 750, 600},
        {25, 563, 450},
        {25, 422, 338},
        {25, 316, 253},
        {25, 237, 190},
        {25, 178, 142},
        {25, 133, 107},
        {25, 100, 100}}},
      {"from 100",
       100,
       1000,
       800,
       {{80, 1000, 800},
        {60, 1000, 800},
        {40, 1000, 800},
        {25, 1000, 800},
        {25, 750, 600},
        {25, 563, 450},
        {25, 422, 338},
        {25, 316, 253},
        {25, 237, 190},
        {25, 178, 142},
        {25, 133, 107},
        {25, 100, 100}}},
      {"from 75",
       75,
       400,
       400,
       {{55, 400, 400},
        {35, 400, 400},
        {25, 400, 400},
        {25, 300, 300},
        {25, 225, 225},
        {25, 169, 169},
        {25, 127, 127},
        {25, 100, 100}}},
      // Small images are raised to the 100 px floor on each side; past the six rounds nothing is smaller.
      {"small image",
       40,
       50,
       50,
       {{25, 50, 50}, {25, 100, 100}, {25, 100, 100}, {25, 100, 100}, {25, 100, 100}, {25, 100, 100}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingEncoder enc;
    enc.sizes = {5000};  // never fits
    DecodedImage base = image(c.w, c.h);
    auto out = search_target_size(base, enc.fn(), first(6000, c.q, c.w, c.h), 1000, fake_resize());
    ASSERT_EQ(enc.attempts.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(enc.attempts[i].quality, c.expected[i].quality) << "attempt " << i;
      EXPECT_EQ(enc.attempts[i].width, c.expected[i].width) << "attempt " << i;
      EXPECT_EQ(enc.attempts[i].height, c.expected[i].height) << "attempt " << i;
    }
    EXPECT_EQ(out.size(), 5000u);
    EXPECT_EQ(out.width, c.expected.back().width);
    EXPECT_EQ(out.height, c.expected.back().height);
  }
}

TEST(TargetSearch, StopsWhenItFitsAndSkipsWhenAlreadyUnder) {
  RecordingEncoder enc;
  enc.sizes = {3000, 900};
  DecodedImage base = image(500, 500);
  auto out = search_target_size(base, enc.fn(), first(6000, 80, 500, 500), 1000, fake_resize());
  EXPECT_EQ(enc.attempts.size(), 2u);
  EXPECT_EQ(out.size(), 900u);
  EXPECT_EQ(out.quality, 40);

  RecordingEncoder none;
  auto kept = search_target_size(base, none.fn(), first(1500000, 80, 500, 500), target_bytes_from_mb(2), fake_resize());
  EXPECT_TRUE(none.attempts.empty());
  EXPECT_EQ(kept.size(), 1500000u);
}

TEST(TargetSearch, FailedAttemptDeliversLastGoodBytes) {
  // Attempt k fails: the delivered bytes, size, quality and dimensions are the previous attempt's.
  for (int k = 0; k < 11; ++k) {
    SCOPED_TRACE(k);
    RecordingEncoder enc;
    enc.sizes = {5000, 4000, 3000, 2000, 1500, 1200};
    enc.fail_at = k;
    DecodedImage base = image(1000, 800);
    auto out = search_target_size(base, enc.fn(), first(6000, 80, 1000, 800), 100, fake_resize());
    EXPECT_EQ(enc.attempts.size(), 11u);  // errors do not stop the search
    int last_good = k == 10 ? 9 : 10;
    EXPECT_EQ(out.bytes, std::string(enc.sizes[std::min<size_t>(last_good, enc.sizes.size() - 1)],
                                     static_cast<char>('a' + last_good)));
    EXPECT_EQ(out.quality, enc.attempts[last_good].quality);
    EXPECT_EQ(out.width, enc.attempts[last_good].width);
  }
  // A failure on the very first re-encode of one that then fits.
  RecordingEncoder enc;
  enc.sizes = {0, 50};
  enc.fail_at = 0;
  DecodedImage base = image(300, 300);
  auto out = search_target_size(base, enc.fn(), first(6000, 80, 300, 300), 100, fake_resize());
  EXPECT_EQ(out.bytes, std::string(50, 'b'));
  EXPECT_EQ(out.quality, 40);
}

TEST(TargetBytes, Conversion) {
  EXPECT_EQ(target_bytes_from_mb(2), 2097152u);
  EXPECT_EQ(target_bytes_from_mb(9.5), 9961472u);
  EXPECT_EQ(target_bytes_from_mb(0.0000001), 0u);
  EXPECT_EQ(target_bytes_from_mb(-3), 0u);
  EXPECT_EQ(target_bytes_from_mb(1e300), UINT64_MAX);
}

TEST(QualityRetry, Schedules) {
  struct Case {
    std::uint8_t q;
    std::vector<std::uint64_t> sizes;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {100, {2000}, {85, 70, 55, 40, 35}},
      {80, {2000}, {65, 50, 35}},
      {75, {2000}, {60, 45, 35}},
      {36, {2000}, {35}},
      {35, {2000}, {}},
      {30, {2000}, {}},
      {80, {2000, 900}, {65, 50}},  // stops once smaller
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.q));
    RecordingEncoder enc;
    enc.sizes = c.sizes;
    DecodedImage base = image(10, 10);
    auto out = step_quality_down(base, enc.fn(), first(1500, c.q, 10, 10), 1000);
    ASSERT_TRUE(out.ok());
    std::vector<int> qs;
    for (auto& a : enc.attempts) qs.push_back(a.quality);
    EXPECT_EQ(qs, c.expected);
    if (!c.expected.empty()) { EXPECT_EQ(out->quality, c.expected.back()); }
  }
}

TEST(QualityRetry, ErrorEndsLoopWithLastGoodBytes) {
  RecordingEncoder enc;
  enc.sizes = {1800, 1700};
  enc.fail_at = 1;
  DecodedImage base = image(10, 10);
  auto out = step_quality_down(base, enc.fn(), first(1500, 80, 10, 10), 1000);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(enc.attempts.size(), 2u);
  EXPECT_EQ(out->bytes, std::string(1800, 'a'));
  EXPECT_EQ(out->quality, 65);

  RecordingEncoder first_fails;
  first_fails.fail_at = 0;
  auto kept = step_quality_down(base, first_fails.fn(), first(1500, 80, 10, 10), 1000);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->bytes, std::string(1500, 'F'));
  EXPECT_EQ(kept->quality, 80);
}

// With a key the delivered bytes are not held while the next attempt is encoded: a failed
// attempt has the last good quality encoded again, and a failure of that is the error.
TEST(QualityRetry, WithAKeyAFailedAttemptHasTheLastGoodOneMadeAgain) {
  // The bytes stand for the quality alone, as a real encoder's do.
  struct Encoder {
    std::vector<int> fail_at;
    std::vector<int> qualities;
    AttemptEncoder fn() {
      return [this](const DecodedImage&, std::uint8_t q) -> Result<std::string> {
        const int k = static_cast<int>(qualities.size());
        qualities.push_back(q);
        if (std::find(fail_at.begin(), fail_at.end(), k) != fail_at.end()) return make_error("out of memory");
        return std::string(2000 - q, static_cast<char>(q));
      };
    }
  };
  AttemptKey key = [](const DecodedImage&, std::uint8_t q) { return int{q}; };
  DecodedImage base = image(10, 10);
  const std::string at80(2000 - 80, static_cast<char>(80)), at65(2000 - 65, static_cast<char>(65));

  Encoder second_fails{{1}, {}};
  auto out = step_quality_down(base, second_fails.fn(), first(1920, 80, 10, 10), 1000, key);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(second_fails.qualities, (std::vector<int>{65, 50, 65}));
  EXPECT_EQ(out->bytes, at65);
  EXPECT_EQ(out->quality, 65);

  Encoder first_fails{{0}, {}};
  auto kept = step_quality_down(base, first_fails.fn(), first(1920, 80, 10, 10), 1000, key);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(first_fails.qualities, (std::vector<int>{65, 80}));
  EXPECT_EQ(kept->bytes, at80);
  EXPECT_EQ(kept->quality, 80);

  Encoder both_fail{{0, 1}, {}};
  auto failed = step_quality_down(base, both_fail.fn(), first(1920, 80, 10, 10), 1000, key);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "out of memory");
}

// Attempts the encoder would write as the same bytes again are not encoded; what is
// delivered and reported stays as if they had been.
TEST(QualityRetry, AttemptsThatCannotChangeTheBytesAreNotEncoded) {
  struct Case {
    const char* name;
    ImageFormat format;
    std::uint32_t w, h;
    std::uint8_t q;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {"jpeg above 100 acts as 100", ImageFormat::JPEG, 10, 10, 255, {90, 75, 60, 45, 35}},
      {"png at 100 goes on to the palette", ImageFormat::PNG, 10, 10, 100, {85, 70, 55, 40, 35}},
      {"png above the palette limit", ImageFormat::PNG, 8001, 8000, 80, {}},
      {"tiff", ImageFormat::TIFF, 10, 10, 80, {}},
      {"bmp", ImageFormat::BMP, 10, 10, 80, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingEncoder enc;
    enc.sizes = {2000};
    // The key is asked with the attempt's image; a stand-in of the case's size keeps the test small.
    AttemptKey key = [&c](const DecodedImage&, std::uint8_t q) { return encoder_quality_key(c.format, c.w, c.h, q); };
    DecodedImage base = image(10, 10);
    auto out = step_quality_down(base, enc.fn(), first(1500, c.q, 10, 10), 1000, key);
    ASSERT_TRUE(out.ok());
    std::vector<int> qs;
    for (auto& a : enc.attempts) qs.push_back(a.quality);
    EXPECT_EQ(qs, c.expected);
    EXPECT_EQ(out->quality, 35);
    EXPECT_EQ(out->size(), c.expected.empty() ? 1500u : 2000u);
  }
}

TEST(TargetSearch, QualityRoundsThatCannotChangeTheBytesAreNotEncoded) {
  // Full colour at the base size (the quality is not used); the scaled images take the quality.
  AttemptKey key = [](const DecodedImage& img, std::uint8_t q) { return img.width >= 1000 ? -1 : int{q}; };
  RecordingEncoder enc;
  enc.sizes = {5000};
  DecodedImage base = image(1000, 800);
  auto out = search_target_size(base, enc.fn(), first(6000, 80, 1000, 800), 1000, fake_resize(), key);
  ASSERT_EQ(enc.attempts.size(), 8u) << "three quality rounds spent without encoding, then scaled to the floor";
  EXPECT_EQ(enc.attempts[0].width, 750u);
  EXPECT_EQ(enc.attempts[2].width, 422u);  // the last of the six rounds
  EXPECT_EQ(out.size(), 5000u);
  EXPECT_EQ(out.width, 100u);
  EXPECT_EQ(out.height, 100u);
}

// The search as it was before it went on past six rounds, kept as the reference its first six
// rounds must still match.
SizeAttempt six_round_search(const DecodedImage& base, const AttemptEncoder& encode, SizeAttempt first,
                             std::uint64_t target, const AttemptResizer& resize, const AttemptKey& key) {
  if (first.size() <= target) return first;
  SizeAttempt delivered = std::move(first);
  std::uint8_t q = delivered.quality;
  std::optional<int> base_key;
  if (key) base_key = key(base, q);
  double scale = 1.0;
  DecodedImage scaled;
  bool has_scaled = false;
  std::uint32_t w = base.width, h = base.height;
  auto side = [](std::uint32_t s, double k) {
    double v = std::round(static_cast<double>(s) * k);
    return static_cast<std::uint32_t>(v < MIN_TARGET_DIMENSION ? MIN_TARGET_DIMENSION : v);
  };
  for (int rounds = 0; rounds < TARGET_SIZE_ROUNDS;) {
    if (q < SCALE_BELOW_QUALITY) {
      scale *= TARGET_SCALE_STEP;
      w = side(base.width, scale);
      h = side(base.height, scale);
      scaled = resize(base, w, h);
      has_scaled = true;
    } else {
      int next = static_cast<int>(q) - TARGET_QUALITY_STEP;
      q = static_cast<std::uint8_t>(next < TARGET_QUALITY_FLOOR + 1 ? TARGET_QUALITY_FLOOR : next);
      if (!has_scaled && base_key && key(base, q) == *base_key) {
        delivered.quality = q;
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

// Real encoders over generated photos, targets from generous to impossible: each result fits, or
// stands at the floor on both sides; a target the six rounds reached gives their very bytes, and
// the attempts of the first six rounds are those the six-round search made.
TEST(TargetSearch, RealPhotosMeetTheTargetOrReachTheFloor) {
  using testing::PhotoKind;
  const std::uint64_t targets[] = {8u << 20, 40000, 12000, 4000, 100};
  int reached_by_six = 0, reached_beyond = 0, missed = 0;
  for (PhotoKind kind : {PhotoKind::Noise, PhotoKind::Gradient, PhotoKind::LineArt}) {
    const DecodedImage base = testing::generated_photo(kind, 400, 300);
    for (ImageFormat format : {ImageFormat::JPEG, ImageFormat::WebP, ImageFormat::PNG}) {
      // Palette quantising of noise is slow and adds nothing the other photos do not show.
      if (kind == PhotoKind::Noise && format == ImageFormat::PNG) continue;
      std::vector<Attempt> made;
      // The same image (the base, or the base scaled to one size) at one quality is encoded once
      // for every search of this photo and format.
      std::map<std::tuple<std::uint32_t, std::uint32_t, int>, Result<std::string>> encoded;
      AttemptEncoder encode = [&](const DecodedImage& img, std::uint8_t q) {
        made.push_back({q, img.width, img.height});
        auto at = std::make_tuple(img.width, img.height, int{q});
        auto it = encoded.find(at);
        if (it == encoded.end()) it = encoded.emplace(at, encode_image_bytes(img, format, q)).first;
        return it->second;
      };
      AttemptKey key = [format](const DecodedImage& img, std::uint8_t q) {
        return encoder_quality_key(format, img.width, img.height, q);
      };
      std::map<std::pair<std::uint32_t, std::uint32_t>, DecodedImage> scaled;
      AttemptResizer resize = [&](const DecodedImage& img, std::uint32_t w, std::uint32_t h) {
        auto it = scaled.find({w, h});
        if (it == scaled.end()) it = scaled.emplace(std::make_pair(w, h), resize_image(img, w, h)).first;
        return it->second;
      };
      auto first_bytes = encode_image_bytes(base, format, 80);
      ASSERT_TRUE(first_bytes.ok()) << first_bytes.error();
      const SizeAttempt first{*first_bytes, 80, base.width, base.height};
      for (std::uint64_t target : targets) {
        SCOPED_TRACE(std::string(testing::photo_name(kind)) + " as " + std::string(extension_for_format(format)) +
                     " under " + std::to_string(target));
        made.clear();
        const SizeAttempt old = six_round_search(base, encode, first, target, resize, key);
        const std::vector<Attempt> old_made = made;
        made.clear();
        const SizeAttempt now = search_target_size(base, encode, first, target, resize, key);

        ASSERT_GE(made.size(), old_made.size());
        for (size_t i = 0; i < old_made.size(); ++i) {
          EXPECT_EQ(made[i].quality, old_made[i].quality) << "attempt " << i;
          EXPECT_EQ(made[i].width, old_made[i].width) << "attempt " << i;
          EXPECT_EQ(made[i].height, old_made[i].height) << "attempt " << i;
        }
        if (old.size() <= target) {
          ++reached_by_six;
          EXPECT_EQ(made.size(), old_made.size());
          EXPECT_EQ(now.bytes, old.bytes);
          EXPECT_EQ(now.quality, old.quality);
          EXPECT_EQ(now.width, old.width);
          EXPECT_EQ(now.height, old.height);
        } else if (now.size() <= target) {
          ++reached_beyond;
          EXPECT_LT(now.width, old.width);
        } else {
          ++missed;
          EXPECT_EQ(now.width, MIN_TARGET_DIMENSION);
          EXPECT_EQ(now.height, MIN_TARGET_DIMENSION);
        }

        // The delivered bytes are a picture of the base at the reported size.
        auto back = decode_image(now.bytes, extension_for_format(format));
        ASSERT_TRUE(back.ok()) << back.error();
        ASSERT_EQ(back->width, now.width);
        ASSERT_EQ(back->height, now.height);
        const DecodedImage want = to_rgb8(now.width == base.width ? base : resize(base, now.width, now.height));
        const double bound = kind == PhotoKind::Noise ? 9.0 : 18.0;
        EXPECT_GT(testing::psnr_rgb8(to_rgb8(*back), want), bound);
      }
    }
  }
  // Every branch was taken: the table reaches targets within six rounds, beyond them, and misses.
  EXPECT_GT(reached_by_six, 0);
  EXPECT_GT(reached_beyond, 0);
  EXPECT_GT(missed, 0);
}

}  // namespace
}  // namespace qv
