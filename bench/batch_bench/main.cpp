// The engine against the command-line peers, section by section (a file each), each printing its figure:
//
//   corpus  a generated set (photos, screenshots, transparent PNGs) and a folder of real photos through
//           compress_images on pools of 1, 2 and the machine's cores (at most 8), and the same files through
//           the peers (cjpeg or djpeg | cjpeg, cwebp, pngquant --nofs) with as many processes and the same
//           quantiser threads: CPU and wall ratios (median of pairs run in alternating order), the size
//           ratio, and how many outputs are the peers' bytes exactly
//   png8    the PNG files to PNG on 8 workers against pngquant in as many processes
//   jpeg24  a 24 MP JPEG to JPEG against djpeg | cjpeg -sample 1x1 -baseline at the same quality
//   memory  the peak memory of one worker per decoded image (width x height x 4), JPEG, PNG and WebP output
//   png200  a 20000x10000 PNG (above the decode budget) to JPEG against pngtopnm | cjpeg: time, peak, outcome
//   eight96 eight 96 MP JPEGs on the default pool: the peak memory, and the peak under a small budget
//   png96   a 96 MP photo to PNG: how many encodes it takes (PNG writers and palette attempts counted)
//   jpeg96  a 96 MP photo to JPEG against djpeg | cjpeg: its JPEG encodes and decodes counted, and the CPU
//   costs   one core's decode and encode per format, fitted per pixel and per byte (the pool's estimate)
//   tail    40 mixed files without a dominant one on 8 workers against the ideal max(total CPU / 8, largest)
//   busy    the same 40 files on the default pool beside 8 busy normal-priority processes started here,
//           against the peers by 8 processes at a time (as xargs -P8) beside the same load: wall ratio
//   busyphotos  24 photos of 6 MP to JPEG on the default pool beside 8 busy processes started here, against
//           djpeg | cjpeg by 8 beside the same load: wall and CPU ratios
//   smallfiles  3,000 JPEGs of 0.3 MP (--small N) on 4 workers beside a writer started here that keeps the
//           disk busy, against djpeg | cjpeg by 4: wall ratio (ours are synced before the batch answers)
//   pngsmall    3,000 small PNGs (--small N) to PNG on 8 workers against pngquant by 8: CPU and size ratios
//           (these three also time the peers' process starts alone in each pair, and give the ratios
//           against the peers less them)
//   small   2,000 small photos to JPEG on the default pool against djpeg | cjpeg by 8 processes (xargs -P8)
//   pdf     a PDF of 7 photos on A4 pages against gs -sDEVICE=pdfwrite -dPDFSETTINGS=/ebook
//   pdfscan PDFs of 100 and 600 photos of 2000x1500 (img2pdf) through compress_images, each in a process of
//           its own, against gs -dPDFSETTINGS=/ebook and qpdf --optimize-images: peak memory, wall time, size
//   servermemory  the peak of one worker inside the tool server (compress_media), per decoded image
//   pdfimage      the tool server's peak on a 20000x20000 JPEG inside a PDF against the plain JPEG
//   start   the tool server's first answer to `initialize`, its shared libraries and memory
//   target  the real photos to JPEG, WebP and PNG with a target size of 200 KB and of 50 KB: how many
//           outputs meet it, how many answers say they are over it, and the wall time against the plain
//           encode of the same batch (no target) on the default pool (median of pairs)
//   same    with --reference PROGRAM (a build of the previous version): every output of the corpus, the
//           24 MP photo and the PDF compared byte for byte with that program's (through its tool server)
//
//   batch_bench [--runs N] [--quality Q] [--small N] [--only SECTION,...] [--program PATH] [--reference PATH]
//   [FOLDER...]
//
// FOLDER: real photos (JPEG, PNG); by default the desktop backgrounds under /usr/share/backgrounds.
// Times are medians of N runs (default 5). QV_BENCH_KEEP=1 keeps the work folder.
#include "common.h"

namespace {
bool wanted(const std::set<std::string>& only, const char* section) { return only.empty() || only.count(section); }
}  // namespace

int main(int argc, char** argv) {
  using namespace batch_bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as they come, also into a file
  if (argc > 1 && std::string(argv[1]) == "--child-peak") return child_peak_main(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--child-batch") return child_batch_main(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--child-png200") return child_png200_main(argc, argv);

  int quality = 75, runs = 5, photos = 8;
  std::size_t small_files = 3000;
  std::vector<fs::path> folders;
  std::set<std::string> only;
  char self_buf[4096] = {};
  const ssize_t self_len = readlink("/proc/self/exe", self_buf, sizeof self_buf - 1);
  const fs::path self =
      self_len > 0 ? fs::path(std::string(self_buf, static_cast<size_t>(self_len))) : fs::path(argv[0]);
  fs::path program = self.parent_path().parent_path() / "quorvane", reference;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quality" && i + 1 < argc) quality = std::atoi(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--photos" && i + 1 < argc) photos = std::atoi(argv[++i]);
    else if (a == "--small" && i + 1 < argc) small_files = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
    else if (a == "--program" && i + 1 < argc) program = argv[++i];
    else if (a == "--reference" && i + 1 < argc) reference = argv[++i];
    else if (a == "--only" && i + 1 < argc) {
      std::stringstream ss(argv[++i]);
      for (std::string s; std::getline(ss, s, ',');) only.insert(s);
    } else folders.emplace_back(a);
  }
  if (folders.empty() && fs::is_directory("/usr/share/backgrounds")) folders.emplace_back("/usr/share/backgrounds");
  for (const char* tool : {"cjpeg", "djpeg", "cwebp", "pngquant", "gs"}) {
    auto r = run_process({"sh", "-c", std::string("command -v ") + tool});
    if (!r.ok() || r->exit_code != 0) {
      std::fprintf(stderr,
                   "[Quorvane] %s is missing (Debian packages libjpeg-turbo-progs, webp, pngquant, ghostscript)\n",
                   tool);
      return 1;
    }
  }
  char tmpl[] = "/tmp/qv-batch-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  fs::path root(tmpl);
  setenv("HOME", root.c_str(), 1);  // nothing reaches the user's history
  fs::path src = root / "src";
  fs::create_directories(src);

  std::vector<Item> generated = generated_items(src, photos);
  std::vector<Item> real = folder_items(folders);
  std::vector<Item> items = generated;
  items.insert(items.end(), real.begin(), real.end());
  std::printf("corpus: %zu generated files, %zu real photos from %zu folder(s); %u cores\n", generated.size(),
              real.size(), folders.size(), std::thread::hardware_concurrency());

  // The large photos and the PDF come from the real photos.
  const fs::path source = largest_jpeg(real);
  fs::path photo24, photo96, pdf;
  if (!source.empty()) {
    photo24 = src / "photo24mp.jpg";
    if (!make_large_photo(source, 6000, 4000, ~0ull, photo24)) photo24.clear();
    if (wanted(only, "eight96") || wanted(only, "png96") || wanted(only, "jpeg96")) {
      photo96 = src / "photo96mp.jpg";
      if (!make_large_photo(source, 12000, 8000, 30ull << 20, photo96)) photo96.clear();
    }
    std::vector<fs::path> seven;
    for (const auto& it : real)
      if (it.format != "png" && seven.size() < 7 && it.megapixels >= 1.5) seven.push_back(it.path);
    pdf = src / "seven-photos.pdf";
    if (seven.size() < 7 || !make_pdf(seven, pdf)) pdf.clear();
  }

  if (wanted(only, "corpus")) section_corpus(items, root, runs, quality);
  if (wanted(only, "png8")) section_png8(items, root, runs, quality);
  if (wanted(only, "jpeg24") && !photo24.empty()) section_jpeg24(photo24, root, runs, quality);
  if (wanted(only, "memory") && !photo24.empty()) section_memory(self, photo24, root, quality);
  if (wanted(only, "png200")) section_png200(self, root, quality);
  if (wanted(only, "eight96") && !photo96.empty()) section_eight96(self, photo96, root);
  if (wanted(only, "png96") && !photo96.empty()) section_png96(photo96, root, quality);
  if (wanted(only, "jpeg96") && !photo96.empty()) section_jpeg96(photo96, root, runs, quality);
  if (wanted(only, "costs")) section_costs(items, quality);
  if (wanted(only, "tail") || wanted(only, "busy")) {
    // The real photos first, then generated files to make up 40.
    std::vector<Item> mixed = real;
    for (size_t i = 0; mixed.size() < 40 && i < generated.size(); ++i) mixed.push_back(generated[i]);
    std::vector<std::string> dropped;
    mixed = without_dominant(mixed, &dropped);
    for (size_t i = 0; mixed.size() < 40 && i < generated.size(); ++i)
      if (std::none_of(mixed.begin(), mixed.end(), [&](const Item& m) { return m.path == generated[i].path; }))
        mixed.push_back(generated[i]);
    if (!dropped.empty()) {
      std::printf("\n(the mix leaves out the dominant file%s:", dropped.size() == 1 ? "" : "s");
      for (const auto& d : dropped) std::printf(" %s", d.c_str());
      std::printf(")\n");
    }
    if (wanted(only, "tail")) section_tail(mixed, root, runs, quality);
    if (wanted(only, "busy")) section_busy(mixed, root, runs, quality);
  }
  if (wanted(only, "busyphotos")) section_busy_photos(real, root, runs, quality);
  if (wanted(only, "smallfiles")) section_small_files(root, runs, quality, small_files);
  if (wanted(only, "pngsmall")) section_png_small(root, runs, quality, small_files);
  if (wanted(only, "small")) section_small(root, runs, quality);
  if (wanted(only, "pdf") && !pdf.empty()) section_pdf(pdf, root, runs);
  if (wanted(only, "pdfscan")) section_pdf_scan(self, root, runs);
  if (wanted(only, "servermemory") && !photo24.empty() && fs::exists(program))
    section_server_memory(program, photo24, root, quality);
  if (wanted(only, "pdfimage") && fs::exists(program)) section_pdf_image(program, root);
  if (wanted(only, "start") && fs::exists(program)) section_start(program, reference, root, runs);
  if (wanted(only, "target")) section_target(real, root, runs, quality);
  if (wanted(only, "same")) {
    if (reference.empty())
      std::printf("\n== same: give --reference PROGRAM to compare the outputs with another build\n");
    else section_same(reference, items, photo24, pdf, root, quality);
  }

  if (std::getenv("QV_BENCH_KEEP")) {
    std::printf("kept %s\n", root.c_str());
    return 0;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
