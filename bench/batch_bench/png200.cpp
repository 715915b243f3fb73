// The png200 section: a 20000x10000 PNG (above the decode budget) to JPEG against pngtopnm | cjpeg: time, peak, outcome
#include "common.h"

namespace batch_bench {
namespace {

// A 20000 x 10000 RGB PNG written a row at a time (its 600 MB of pixels are never held).
bool write_png200(const fs::path& path) {
  std::vector<png_byte> row(20000 * 3);
  return write_png_rows(path, 20000, 10000, 3, 1, [&](unsigned y) {
    for (unsigned x = 0; x < 20000; ++x) {
      row[x * 3] = static_cast<png_byte>(x * 255 / 20000);
      row[x * 3 + 1] = static_cast<png_byte>(y * 255 / 10000);
      row[x * 3 + 2] = static_cast<png_byte>((x ^ y) & 63);
    }
    return static_cast<const png_byte*>(row.data());
  });
}

}  // namespace

// A 200 MP PNG to JPEG, above the decode budget: our time, peak and outcome against
// pngtopnm | cjpeg (the peak of its largest process).
void section_png200(const fs::path& self, const fs::path& root, int quality) {
  const fs::path png = root / "src" / "png200mp.png";
  if (!write_png200(png)) return;
  std::printf("\n== png200: a 20000x10000 PNG (%.0f MB) to JPEG at quality %d against pngtopnm | cjpeg\n",
              fs::file_size(png) / 1e6, quality);
  const fs::path peer_out = root / "png200-peer.jpg";
  timespec a{}, b{};
  clock_gettime(CLOCK_MONOTONIC, &a);
  auto r = run_process({"/usr/bin/time", "-f", "%M", "sh", "-c",
                        "pngtopnm " + quoted(png.string()) + " | cjpeg -quality " + std::to_string(quality) +
                            " -outfile " + quoted(peer_out.string())});
  clock_gettime(CLOCK_MONOTONIC, &b);
  const double peer_s = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
  const double peer_mb =
      r.ok() ? std::atof(r->err.substr(r->err.find_last_of('\n', r->err.size() - 2) + 1).c_str()) / 1024 : 0;
  clock_gettime(CLOCK_MONOTONIC, &a);
  const fs::path out = root / "png200-ours";
  auto run = run_process({self.string(), "--child-png200", png.string(), std::to_string(quality), out.string()});
  clock_gettime(CLOCK_MONOTONIC, &b);
  const double ours_s = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
  std::printf("peers: %.1f s, peak %.0f MB, %s\n", peer_s, peer_mb, fs::exists(peer_out) ? "JPEG written" : "FAILED");
  std::printf("ours:  %.1f s (%.2f x the peers), %s\n", ours_s, ours_s / peer_s,
              run.ok() ? run->out.c_str() : run.error().c_str());
}

int child_png200_main(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string png = argv[2], out = argv[4];
  const std::uint64_t before = status_kib("VmRSS");
  auto r = compress_file(png, fs::path(png).filename().string(), out,
                         read_compression_options(file_options("jpeg", std::atoi(argv[3]))));
  const double peak_mb = (status_kib("VmHWM") - std::min(before, status_kib("VmHWM"))) / 1024.0;
  if (!r.ok()) std::printf("peak %.0f MB, failed: %s", peak_mb, r.error().c_str());
  else if (r->skipped) std::printf("peak %.0f MB, kept unchanged: %s", peak_mb, r->reason.c_str());
  else
    std::printf("peak %.0f MB, JPEG of %llu bytes", peak_mb, static_cast<unsigned long long>(r->compressed_file_size));
  return 0;
}

}  // namespace batch_bench
