// The small section: 2,000 small photos to JPEG on the default pool against djpeg | cjpeg by 8 processes (xargs -P8)
#include "common.h"

namespace batch_bench {

// 2,000 small JPEG photos to JPEG on the default pool against djpeg | cjpeg by 8 processes at a
// time (as xargs -P8): where a file's own work is short, what each file costs besides it shows.
void section_small(const fs::path& root, int runs, int quality) {
  constexpr int kFiles = 2000;
  constexpr unsigned kPeers = 8;
  const fs::path src = root / "small-src";
  fs::create_directories(src);
  std::vector<Item> items;
  for (int i = 0; i < kFiles; ++i) {
    const Pixels p = photo(480, 360, 500 + i % 50);
    DecodedImage img;
    img.width = p.w;
    img.height = p.h;
    img.color = ColorType::RGB8;
    img.data.assign(p.data.begin(), p.data.end());
    auto jpeg = encode_image_bytes(img, ImageFormat::JPEG, 95);
    if (!jpeg.ok()) return;
    const fs::path f = src / ("small" + std::to_string(i) + ".jpg");
    std::ofstream(f, std::ios::binary) << *jpeg;
    items.push_back({f, "djpeg|cjpeg", "jpeg", p.w * p.h / 1e6});
  }
  std::printf("\n== small: %d photos of 480x360 to JPEG, default pool against %u peer processes, %d pairs\n", kFiles,
              kPeers, runs);
  std::vector<double> ours_wall, peer_wall, wall;
  paired(
      runs,
      [&](int r) {
        const fs::path out = root / ("small-ours-" + std::to_string(r));
        ours_wall.push_back(run_ours(items, out, 0, quality).wall);
        fs::remove_all(out);
      },
      [&](int r) {
        const fs::path out = root / ("small-peer-" + std::to_string(r));
        peer_wall.push_back(run_peers(items, out, kPeers, quality).wall);
        fs::remove_all(out);
      });
  for (int r = 0; r < runs; ++r) wall.push_back(ours_wall[r] / peer_wall[r]);
  std::printf("wall s ours %s, peers %s; ratio ours/peers wall %s (goal <= 1.1)\n", spread(ours_wall, "%.2f").c_str(),
              spread(peer_wall, "%.2f").c_str(), spread(wall).c_str());
  fs::remove_all(src);
}

}  // namespace batch_bench
