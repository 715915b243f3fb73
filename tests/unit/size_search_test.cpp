// The two re-encoding loops, driven by a recording encoder.
#include "engine/pipeline/size_search.h"

#include <gtest/gtest.h>

#include "engine/codecs/codecs.h"

#include <algorithm>
#include <string>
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
  const std::vector<Case> cases = {
      {"from 80",
       80,
       1000,
       800,
       {{60, 1000, 800}, {40, 1000, 800}, {25, 1000, 800}, {25, 750, 600}, {25, 563, 450}, {25, 422, 338}}},
      {"from 100",
       100,
       1000,
       800,
       {{80, 1000, 800}, {60, 1000, 800}, {40, 1000, 800}, {25, 1000, 800}, {25, 750, 600}, {25, 563, 450}}},
      {"from 75",
       75,
       400,
       400,
       {{55, 400, 400}, {35, 400, 400}, {25, 400, 400}, {25, 300, 300}, {25, 225, 225}, {25, 169, 169}}},
      // Small images are raised to the 100 px floor on each side.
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
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    RecordingEncoder enc;
    enc.sizes = {5000, 4000, 3000, 2000, 1500, 1200};
    enc.fail_at = k;
    DecodedImage base = image(1000, 800);
    auto out = search_target_size(base, enc.fn(), first(6000, 80, 1000, 800), 100, fake_resize());
    EXPECT_EQ(enc.attempts.size(), 6u);  // errors do not stop the search
    int last_good = k == 5 ? 4 : 5;
    EXPECT_EQ(out.bytes, std::string(enc.sizes[last_good], static_cast<char>('a' + last_good)));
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
  ASSERT_EQ(enc.attempts.size(), 3u) << "three quality rounds spent without encoding, then three scaled";
  EXPECT_EQ(enc.attempts[0].width, 750u);
  EXPECT_EQ(enc.attempts[2].width, 422u);
  EXPECT_EQ(out.size(), 5000u);
  EXPECT_EQ(out.width, 422u);
  EXPECT_EQ(out.height, 338u);
}

}  // namespace
}  // namespace qv
