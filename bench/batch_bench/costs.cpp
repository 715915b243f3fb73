// The costs section: one core's decode and encode per format, fitted per pixel and per byte (the pool's estimate)
#include "common.h"

namespace batch_bench {
namespace {

double thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// Least squares of t = a x + b y (no constant): the cost per pixel and per byte of the file.
std::pair<double, double> fit_two(const std::vector<double>& x, const std::vector<double>& y,
                                  const std::vector<double>& t) {
  double xx = 0, xy = 0, yy = 0, xt = 0, yt = 0;
  for (size_t i = 0; i < t.size(); ++i)
    xx += x[i] * x[i], xy += x[i] * y[i], yy += y[i] * y[i], xt += x[i] * t[i], yt += y[i] * t[i];
  const double det = xx * yy - xy * xy;
  double a = std::fabs(det) < 1e-30 ? (xx > 0 ? xt / xx : 0) : (xt * yy - yt * xy) / det;
  double b = std::fabs(det) < 1e-30 ? 0 : (yt * xx - xt * xy) / det;
  // No cost is negative: where one comes out so, the other alone explains the times.
  if (a < 0) a = 0, b = yy > 0 ? yt / yy : 0;
  if (b < 0) b = 0, a = xx > 0 ? xt / xx : 0;
  return {a, b};
}

}  // namespace

// The CPU of one core that each file's decode and encode take, by format: the figures the pool's
// estimate is made of (nanoseconds per pixel and per byte of the file), and how far the estimate
// is from each file's time alone.
void section_costs(const std::vector<Item>& items, int quality) {
  std::printf("\n== costs: one core's decode and encode per format, %zu files at quality %d\n", items.size(), quality);
  std::map<std::string, std::vector<double>> dpx, dby, dt, ept, ebt, et;
  std::vector<double> est, alone;
  for (const auto& it : items) {
    const std::string bytes = file_bytes(it.path);
    std::vector<double> dec, enc;
    DecodedImage img;
    for (int r = 0; r < 3; ++r) {
      double a = thread_cpu();
      auto d = decode_image(bytes, lower_extension(it.path));
      dec.push_back(thread_cpu() - a);
      if (!d.ok()) break;
      a = thread_cpu();
      auto e = encode_image_bytes(*d, image_format_for_extension(it.format), static_cast<std::uint8_t>(quality),
                                  EncodeOptions{1});
      enc.push_back(thread_cpu() - a);
      img = std::move(*d);
    }
    if (img.empty()) continue;
    const std::string in = std::string(source_format_name(guess_format(bytes, lower_extension(it.path))));
    const double px = static_cast<double>(img.width) * img.height;
    dpx[in].push_back(px), dby[in].push_back(static_cast<double>(bytes.size())), dt[in].push_back(median(dec) * 1e9);
    ept[it.format].push_back(px), ebt[it.format].push_back(static_cast<double>(bytes.size())),
        et[it.format].push_back(median(enc) * 1e9);
    est.push_back(estimate_job(it.path.string(),
                               read_compression_options(json{{"outputFormat", it.format}, {"quality", quality}}))
                      .work);
    alone.push_back((median(dec) + median(enc)) * 1e9);
  }
  for (auto& [f, t] : dt) {
    auto [a, b] = fit_two(dpx[f], dby[f], t);
    std::printf("decode %-5s %2zu files: %.2f ns a pixel + %.2f ns a byte of the file\n", f.c_str(), t.size(), a, b);
  }
  for (auto& [f, t] : et) {
    auto [a, b] = fit_two(ept[f], ebt[f], t);
    std::printf("encode %-5s %2zu files: %.2f ns a pixel + %.2f ns a byte of the source file\n", f.c_str(), t.size(), a,
                b);
  }
  std::vector<double> ratio;
  for (size_t i = 0; i < est.size(); ++i) ratio.push_back(est[i] / alone[i]);
  std::printf("the pool's estimate / decode and encode alone: %s\n", spread(ratio).c_str());
}

}  // namespace batch_bench
