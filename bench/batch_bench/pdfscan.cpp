// The pdfscan section: PDFs of 100 and 600 photos of 2000x1500 (img2pdf) through compress_images, each in a process of
// its own, against gs -dPDFSETTINGS=/ebook and qpdf --optimize-images: peak memory, wall time, size
#include "common.h"

namespace batch_bench {
namespace {

// A 2000 x 1500 photo-like JPEG of its own for each seed: smooth shapes and noise, so that each
// page is as large as a camera's photo and no two pages hold the same image.
std::optional<std::string> scan_photo(unsigned seed) {
  // Each row is built when the encoder asks for it, so one row of 6000 bytes is the only raw
  // picture data held here.
  constexpr unsigned kW = 2000, kH = 1500;
  std::vector<std::uint8_t> row(kW * 3);
  // The product wraps modulo 2^32, which is well defined for unsigned values; seed 0 starts at 1.
  // The state runs on from row to row, so the noise depends on the order in which rows are asked
  // for.
  std::uint32_t s = seed * 2654435761u + 1;
  // Seed 9 gives fx 5 and fy 6. These pairs repeat after 35 seeds, but the phase in the first
  // channel and the noise still depend on the seed itself.
  const float fx = 3.f + static_cast<float>(seed % 7), fy = 2.f + static_cast<float>(seed % 5);
  auto bytes = encode_jpeg_rows(kW, kH, 3, 92, JpegChroma::Halved, [&](std::uint32_t y) {
    const float v = static_cast<float>(y) / kH;
    for (unsigned x = 0; x < kW; ++x) {
      const float u = static_cast<float>(x) / kW;
      const float base[3] = {120 + 90 * std::sin(u * fx + static_cast<float>(seed)), 100 + 70 * std::cos(v * fy),
                             80 + 60 * std::sin((u + v) * (fx + fy))};
      for (unsigned c = 0; c < 3; ++c) {
        s = s * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods. The result lies in -12..12: a top byte of 255 gives 5 - 12 = -7.
        const int noise = static_cast<int>((s >> 24) % 25) - 12;
        row[x * 3 + c] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(base[c]) + noise, 0, 255));
      }
    }
    return static_cast<const std::uint8_t*>(row.data());
  });
  if (!bytes.ok()) return std::nullopt;
  return std::move(*bytes);
}

// One process's wall time, peak memory (MB) and whether it succeeded; /usr/bin/time gives the peak.
struct ProcessPeak {
  double wall = 0, peak_mb = 0;
  bool ok = false;
};

// GNU time writes the peak in KiB to stderr after the program's own messages, so only the last
// line is read. A failed run keeps its wall time but leaves ok false.
ProcessPeak process_peak(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%M"});
  const double t0 = now_s();
  auto r = run_process(argv);
  ProcessPeak p;
  p.wall = now_s() - t0;
  if (!r.ok() || !r->success()) return p;
  std::string err = r->err;
  while (!err.empty() && err.back() == '\n') err.pop_back();
  // With a single line find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is
  // taken. Text that is no number becomes 0 and fails the check below.
  p.peak_mb = std::atof(err.substr(err.find_last_of('\n') + 1).c_str()) / 1024;
  p.ok = p.peak_mb > 0;
  return p;
}

// The one file a folder holds (the batch's output), or nothing.
fs::path only_file(const fs::path& dir) {
  std::error_code ec;
  fs::path found;
  // With the error code a folder that cannot be opened gives an empty loop, and so an empty path,
  // instead of an exception.
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file()) found = e.path();
  return found;
}

}  // namespace

// Makes the photos once, then for each count builds a PDF, measures both sides in alternating
// order and prints the medians' growth from the smaller count to the larger.
void section_pdf_scan(const fs::path& self, const fs::path& root, int runs) {
  const std::vector<int> counts = {100, 600};
  const int pairs = std::min(runs, 3);  // memory hardly varies, and each run takes seconds
  std::printf(
      "\n== pdfscan: PDFs of %d and %d photos of 2000x1500 (img2pdf) through compress_images, against gs "
      "-dPDFSETTINGS=/ebook and qpdf --optimize-images, %d runs each\n",
      counts.front(), counts.back(), pairs);
  for (const char* tool : {"img2pdf", "qpdf"}) {
    auto r = run_process({"sh", "-c", std::string("command -v ") + tool});
    if (!r.ok() || r->exit_code != 0) {
      std::printf("%s is missing (Debian packages img2pdf, qpdf)\n", tool);
      return;
    }
  }
  const fs::path dir = root / "scan";
  fs::create_directories(dir);
  // Sized before the threads start, so each can fill its own elements without a lock.
  std::vector<fs::path> photos(static_cast<size_t>(counts.back()));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> makers;
  // hardware_concurrency may return 0 when unknown, which still gives one thread; 64 cores give 8.
  for (unsigned t = 0; t < std::max(1u, std::min(8u, std::thread::hardware_concurrency())); ++t)
    makers.emplace_back([&] {
      // fetch_add hands each index to exactly one thread. A failure does not stop the others; the
      // flag is looked at after the joins.
      for (size_t i; (i = next.fetch_add(1)) < photos.size();) {
        photos[i] = dir / ("photo" + std::to_string(1000 + i) + ".jpg");
        auto jpeg = scan_photo(static_cast<unsigned>(i));
        if (!jpeg || !atomic_write(photos[i], *jpeg).ok()) failed = true;
      }
    });
  for (auto& m : makers) m.join();
  if (failed) {
    std::printf("could not make the photos\n");
    return;
  }
  std::vector<double> peaks;
  for (int count : counts) {
    const fs::path pdf = root / ("scan" + std::to_string(count) + ".pdf");
    std::vector<std::string> make = {"img2pdf", "-o", pdf.string()};
    // The smaller PDF holds the first photos of the larger one, so the two differ in page count
    // and not in kind.
    for (int i = 0; i < count; ++i) make.push_back(photos[static_cast<size_t>(i)].string());
    if (!run_ok(make)) {
      std::printf("%d photos: img2pdf failed\n", count);
      continue;
    }
    std::vector<double> ours_peak, ours_wall, gs_peak, gs_wall, qpdf_peak, qpdf_wall, ratio_gs;
    std::uint64_t ours_bytes = 0, gs_bytes = 0, qpdf_bytes = 0;
    double before_mb = 0;
    bool ours_ok = true;
    for (int r = 0; r < pairs; ++r) {
      auto ours = [&] {
        const fs::path out = root / ("scan-ours-" + std::to_string(count) + "-" + std::to_string(r));
        const double t0 = now_s();
        auto run = run_process({self.string(), "--child-batch", "0", out.string(), pdf.string()});
        const double wall = now_s() - t0;
        unsigned long long before = 0, peak = 0, limit = 0;
        unsigned pool = 0;
        double secs = 0;
        int done = 0;
        // The child must report six numbers and exactly one finished file. One bad run sets
        // ours_ok to false, which drops the figures for this count.
        if (!run.ok() || !run->success() ||
            std::sscanf(run->out.c_str(), "%llu %llu %u %llu %lf %d", &before, &peak, &pool, &limit, &secs, &done) !=
                6 ||
            done != 1) {
          ours_ok = false;
          return;
        }
        ours_peak.push_back(peak / 1024.0);
        ours_wall.push_back(wall);
        before_mb = before / 1024.0;
        // The size has to be read before the folder is removed in the next step.
        ours_bytes = file_length(only_file(out));
        fs::remove_all(out);
      };
      auto peers = [&] {
        const fs::path gs_out = root / "scan-gs.pdf", qpdf_out = root / "scan-qpdf.pdf";
        ProcessPeak g = process_peak({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
                                      "-dPDFSETTINGS=/ebook", "-sOutputFile=" + gs_out.string(), pdf.string()});
        ProcessPeak q = process_peak({"qpdf", "--optimize-images", pdf.string(), qpdf_out.string()});
        // Each peer counts on its own: if one fails, its figures are left out and the other's are
        // kept.
        if (g.ok) gs_peak.push_back(g.peak_mb), gs_wall.push_back(g.wall), gs_bytes = file_length(gs_out);
        if (q.ok) qpdf_peak.push_back(q.peak_mb), qpdf_wall.push_back(q.wall), qpdf_bytes = file_length(qpdf_out);
        fs::remove(gs_out);
        fs::remove(qpdf_out);
      };
      // The side that goes first alternates, so a file cache warmed by the first does not always
      // favour the same side; with 3 pairs ours leads in runs 0 and 2.
      if (r % 2 == 0) ours(), peers();
      else peers(), ours();
      // As long as ours has not failed, equal counts mean that both last entries come from this
      // run.
      if (ours_wall.size() == gs_wall.size() && !ours_wall.empty())
        ratio_gs.push_back(ours_wall.back() / gs_wall.back());
    }
    const double mb = file_length(pdf) / 1e6;
    fs::remove(pdf);
    if (!ours_ok || ours_peak.empty()) {
      std::printf("%d photos (%.0f MB): ours failed\n", count, mb);
      continue;
    }
    peaks.push_back(median(ours_peak));
    std::printf("%d photos (%.0f MB): peak MB ours %s (%.0f held before), gs %s, qpdf %s\n", count, mb,
                spread(ours_peak, "%.0f").c_str(), before_mb, spread(gs_peak, "%.0f").c_str(),
                spread(qpdf_peak, "%.0f").c_str());
    std::printf("  wall s ours %s, gs %s, qpdf %s; ours/gs %s\n", spread(ours_wall, "%.2f").c_str(),
                spread(gs_wall, "%.2f").c_str(), spread(qpdf_wall, "%.2f").c_str(), spread(ratio_gs, "%.2f").c_str());
    std::printf("  bytes ours %.1f MB, gs %.1f MB, qpdf %.1f MB; ours/gs %.2f, ours/qpdf %.2f\n", ours_bytes / 1e6,
                gs_bytes / 1e6, qpdf_bytes / 1e6, gs_bytes ? static_cast<double>(ours_bytes) / gs_bytes : 0.0,
                qpdf_bytes ? static_cast<double>(ours_bytes) / qpdf_bytes : 0.0);
  }
  // A count that was skipped adds no peak, so the comparison is printed only when both are there;
  // medians of 150 and 180 MB would give 1.20.
  if (peaks.size() == counts.size())
    std::printf("peak %d / %d photos %.2f (goal <= 1.3); %d photos %.0f MB (goal < 200)\n", counts.back(),
                counts.front(), peaks.back() / peaks.front(), counts.back(), peaks.back());
  fs::remove_all(dir);
}

}  // namespace batch_bench
