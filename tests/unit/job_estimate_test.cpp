// What a batch expects of a file before it runs it: the memory its worker holds at the peak and
// its CPU work, from the file's length and its header's pixel size.
#include "commands/compression/job_estimate.h"

#include <gtest/gtest.h>

#include "core/fs.h"
#include "engine/codecs/codecs.h"
#include "unit/codecs_test_util.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

using testing::TempDir;

TEST(BatchPool, EstimatedWorkFollowsTheDecodeAndEncodeCostOfEachFormat) {
  // Palette PNG output costs about thirteen times a JPEG encode a pixel, WebP output more still:
  // a PNG of 1.2 MP outweighs a JPEG of 3 MP kept as JPEG.
  TempDir dir;
  struct Row {
    std::string file;
    std::uint32_t w, h;
    ImageFormat source;
    std::string output;
  };
  const std::vector<Row> rows = {{"mid.jpg", 1000, 750, ImageFormat::JPEG, "jpeg"},
                                 {"big.jpg", 2000, 1500, ImageFormat::JPEG, "jpeg"},
                                 {"art.png", 1200, 1000, ImageFormat::PNG, "png"},
                                 {"big.jpg", 2000, 1500, ImageFormat::JPEG, "webp"}};
  std::vector<double> work;
  for (const Row& r : rows) {
    if (!fs::exists(dir / r.file)) {
      DecodedImage img = testing::gradient(r.w, r.h);
      for (std::uint32_t y = 0; y < r.h; ++y)  // a smooth picture, as photos mostly are
        for (std::uint32_t x = 0; x < r.w; ++x)
          for (std::uint32_t k = 0; k < 3; ++k)
            img.data[(std::size_t{y} * r.w + x) * 3 + k] =
                static_cast<std::uint8_t>((x * 200 / r.w + y * 50 / r.h + k * 20));
      auto bytes = encode_image_bytes(img, r.source, 85);
      ASSERT_TRUE(bytes.ok());
      testing::write_all(dir / r.file, *bytes);
    }
    work.push_back(estimate_job((dir / r.file).string(),
                                read_compression_options(json{{"outputFormat", r.output}, {"quality", 75}}))
                       .work);
  }
  for (std::size_t i = 1; i < rows.size(); ++i)
    EXPECT_GT(work[i], work[i - 1]) << rows[i].file << " to " << rows[i].output << " against " << rows[i - 1].file
                                    << " to " << rows[i - 1].output;
}

// A flat picture's PNG is a few bytes for many pixels: its worker holds the decoded pixels all the
// same, so the estimate follows the header's size and not the file's length.
TEST(JobEstimate, MemoryFollowsTheHeadersPixelsAndLengthWithoutOne) {
  TempDir dir;
  const CompressionOptions to_jpeg = read_compression_options(json{{"outputFormat", "jpeg"}});
  struct Side {
    std::uint32_t w, h;
  };
  std::vector<std::uint64_t> memory;
  for (const Side s : {Side{1000, 750}, Side{2000, 1500}}) {
    DecodedImage flat = testing::gradient(s.w, s.h);
    std::fill(flat.data.begin(), flat.data.end(), std::uint8_t{90});
    auto bytes = encode_image_bytes(flat, ImageFormat::PNG, 100);
    ASSERT_TRUE(bytes.ok());
    const fs::path p = dir / ("flat" + std::to_string(s.w) + ".png");
    testing::write_all(p, *bytes);
    ASSERT_LT(fs::file_size(p), std::uint64_t{s.w} * s.h / 100);
    const JobEstimate e = estimate_job(p.string(), to_jpeg);
    const std::uint64_t decoded = std::uint64_t{4} * s.w * s.h;
    EXPECT_GE(e.memory_bytes, decoded) << s.w;
    EXPECT_LE(e.memory_bytes, 3 * decoded) << s.w;
    EXPECT_GT(e.work, 0) << s.w;
    memory.push_back(e.memory_bytes);
  }
  EXPECT_NEAR(static_cast<double>(memory[1]) / static_cast<double>(memory[0]), 4.0, 0.2);

  // Scaled down, the worker holds the decoded source and the smaller copy.
  const fs::path big = dir / "flat2000.png";
  const JobEstimate half = estimate_job(
      big.string(),
      read_compression_options(json{{"outputFormat", "jpeg"}, {"resizeMode", "percent"}, {"resizePercent", 50}}));
  EXPECT_GE(half.memory_bytes, std::uint64_t{4} * 2000 * 1500 * 5 / 4);

  // No header to read: the length stands for the pixels; no file: nothing to hold.
  const fs::path torn = dir / "torn.jpg";
  testing::write_all(torn, std::string(40000, 'x'));
  const JobEstimate guess = estimate_job(torn.string(), to_jpeg);
  EXPECT_GE(guess.memory_bytes, 40000u * 8);
  EXPECT_GT(guess.work, 0);
  const JobEstimate none = estimate_job((dir / "missing.png").string(), to_jpeg);
  EXPECT_EQ(none.memory_bytes, 0u);
  EXPECT_EQ(none.work, 0);
}

}  // namespace
}  // namespace qv
