// The png96 section: a 96 MP photo to PNG: how many encodes it takes (PNG writers and palette attempts counted)
#include "common.h"

namespace batch_bench {

void section_png96(const fs::path& photo96, const fs::path& root, int quality) {
  std::printf("\n== png96: %s to PNG at quality %d\n", photo96.filename().c_str(), quality);
  timespec a{}, b{};
  auto thread_s = [](const timespec& x, const timespec& y) {
    return (y.tv_sec - x.tv_sec) + (y.tv_nsec - x.tv_nsec) / 1e9;
  };
  double decode_s = 0, encode_s = 0;
  {
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    auto img = decode_image_file(photo96);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    if (!img.ok()) return;
    decode_s = thread_s(a, b);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    auto png = encode_image_bytes(*img, ImageFormat::PNG, static_cast<std::uint8_t>(quality));
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    encode_s = thread_s(a, b);
  }
  png_writers = 0;
  quantisations = 0;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  auto r = compress_file(photo96.string(), photo96.filename().string(), (root / "png96").string(),
                         read_compression_options(file_options("png", quality)));
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  const double total = thread_s(a, b);
  const int writers = png_writers, palettes = quantisations;
  std::printf("compress_file: %d encode%s (PNG writers; goal: one), %d palette attempt%s%s\n", writers,
              writers == 1 ? "" : "s", palettes, palettes == 1 ? "" : "s", r.ok() ? "" : " - compress_file failed");
  // Times of a shared machine: the CPU of compress_file beside a decode and an encode alone.
  std::printf(
      "        cpu: decode %.1f s, one encode %.1f s, compress_file %.1f s (%.2f encodes' time beside the "
      "decode)\n",
      decode_s, encode_s, total, (total - decode_s) / encode_s);
}

}  // namespace batch_bench
