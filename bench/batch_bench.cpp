// The engine against the command-line peers, section by section, each printing its figure:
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
#include <stdio.h>  // before jpeglib.h, which needs FILE

#include <dlfcn.h>
#include <fcntl.h>
#include <jpeglib.h>
#include <libimagequant.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "busy_load.h"
#include "commands/compression/batch_pool.h"
#include "commands/compression/compress_images.h"
#include "commands/compression/job_estimate.h"
#include "core/cpus.h"
#include "core/fs.h"
#include "core/memory_budget.h"
#include "core/subprocess.h"
#include "engine/codecs/codecs.h"
#include "engine/codecs/jpeg.h"
#include "engine/pipeline/compress_file.h"
#include "engine/resize/resize.h"

extern char** environ;

using namespace qv;

// Every PNG the engine writes starts with a libpng writer, and every palette attempt with a
// quantisation: these definitions stand in for libpng's and libimagequant's (which they call)
// so that png96 counts the encodes instead of inferring them from times.
namespace {
std::atomic<int> png_writers{0}, quantisations{0}, jpeg_encodes{0}, jpeg_decodes{0};
template <class Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" png_structp png_create_write_struct(png_const_charp version, png_voidp error_ptr, png_error_ptr error_fn,
                                               png_error_ptr warn_fn) {
  using Fn = png_structp (*)(png_const_charp, png_voidp, png_error_ptr, png_error_ptr);
  static const Fn real = next_definition<Fn>("png_create_write_struct");
  ++png_writers;
  return real(version, error_ptr, error_fn, warn_fn);
}

extern "C" liq_error liq_image_quantize(liq_image* const image, liq_attr* const options, liq_result** result) {
  using Fn = liq_error (*)(liq_image*, liq_attr*, liq_result**);
  static const Fn real = next_definition<Fn>("liq_image_quantize");
  ++quantisations;
  return real(image, options, result);
}

extern "C" void jpeg_start_compress(j_compress_ptr cinfo, boolean write_all_tables) {
  using Fn = void (*)(j_compress_ptr, boolean);
  static const Fn real = next_definition<Fn>("jpeg_start_compress");
  ++jpeg_encodes;
  real(cinfo, write_all_tables);
}

extern "C" boolean jpeg_start_decompress(j_decompress_ptr cinfo) {
  using Fn = boolean (*)(j_decompress_ptr);
  static const Fn real = next_definition<Fn>("jpeg_start_decompress");
  ++jpeg_decodes;
  return real(cinfo);
}

namespace {

// ---------------------------------------------------------------- measuring

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double rusage_cpu(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
double self_cpu() { return rusage_cpu(RUSAGE_SELF); }
double children_cpu() { return rusage_cpu(RUSAGE_CHILDREN); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string spread(const std::vector<double>& v, const char* fmt = "%.3f") {
  if (v.empty()) return "-";
  char a[32], b[32], c[32];
  std::snprintf(a, sizeof a, fmt, median(v));
  std::snprintf(b, sizeof b, fmt, *std::min_element(v.begin(), v.end()));
  std::snprintf(c, sizeof c, fmt, *std::max_element(v.begin(), v.end()));
  return std::string(a) + " (" + b + ".." + c + ")";
}

// A kB figure of /proc/<pid>/status ("VmRSS", "VmHWM").
std::uint64_t status_kib(const std::string& key, const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  return 0;
}

std::string file_bytes(const fs::path& p) { return read_file(p).value_or(std::string()); }
std::uint64_t file_length(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

bool run_ok(const std::vector<std::string>& argv, const ProcessOptions& po = {}) {
  auto r = run_process(argv, po);
  return r.ok() && (r->exit_code == 0 || r->exit_code == 99);  // pngquant: 99 = quality not reached
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// ---------------------------------------------------------------- the corpus

struct Item {
  fs::path path;
  std::string peer;    // "cjpeg" (BMP), "djpeg|cjpeg" (JPEG), "cwebp" or "pngquant"
  std::string format;  // our outputFormat
  double megapixels = 0;
};

struct Pixels {
  unsigned w, h, ch;
  std::vector<std::uint8_t> data;
};

Pixels photo(unsigned w, unsigned h, unsigned seed) {
  Pixels p{w, h, 3, std::vector<std::uint8_t>(static_cast<size_t>(w) * h * 3)};
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.f, 6.f);
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      float fx = static_cast<float>(x) / w, fy = static_cast<float>(y) / h;
      float base[3] = {120 + 100 * std::sin(fx * 6.3f + seed), 90 + 80 * std::cos(fy * 4.1f),
                       60 + 60 * std::sin((fx + fy) * 9.f)};
      for (unsigned c = 0; c < 3; ++c)
        p.data[(static_cast<size_t>(y) * w + x) * 3 + c] =
            static_cast<std::uint8_t>(std::clamp(base[c] + noise(rng), 0.f, 255.f));
    }
  return p;
}

Pixels screenshot(unsigned w, unsigned h, unsigned seed) {
  Pixels p{w, h, 3, std::vector<std::uint8_t>(static_cast<size_t>(w) * h * 3, 245)};
  std::mt19937 rng(seed);
  for (int r = 0; r < 40; ++r) {  // windows, bars and buttons
    unsigned x0 = static_cast<unsigned>(rng() % w), y0 = static_cast<unsigned>(rng() % h);
    unsigned x1 = std::min<unsigned>(w, x0 + 40 + static_cast<unsigned>(rng() % 400));
    unsigned y1 = std::min<unsigned>(h, y0 + 10 + static_cast<unsigned>(rng() % 200));
    std::uint8_t col[3] = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                           static_cast<std::uint8_t>(rng())};
    for (unsigned y = y0; y < y1; ++y)
      for (unsigned x = x0; x < x1; ++x)
        for (unsigned c = 0; c < 3; ++c) p.data[(static_cast<size_t>(y) * w + x) * 3 + c] = col[c];
  }
  for (unsigned y = 0; y + 6 < h; y += 14)  // lines of "text"
    for (unsigned x = 20; x < w - 20; ++x)
      if ((rng() & 3) == 0)
        for (unsigned c = 0; c < 3; ++c) p.data[(static_cast<size_t>(y + 5) * w + x) * 3 + c] = 30;
  return p;
}

Pixels transparent(unsigned w, unsigned h, unsigned seed) {
  Pixels p{w, h, 4, std::vector<std::uint8_t>(static_cast<size_t>(w) * h * 4)};
  float cx = w / 2.f, cy = h / 2.f;
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      float d = std::hypot(x - cx, y - cy) / std::min(cx, cy);
      std::uint8_t* px = &p.data[(static_cast<size_t>(y) * w + x) * 4];
      px[0] = static_cast<std::uint8_t>(200 * (1 - std::min(d, 1.f)) + seed % 50);
      px[1] = static_cast<std::uint8_t>(x * 255 / w);
      px[2] = static_cast<std::uint8_t>(y * 255 / h);
      px[3] = static_cast<std::uint8_t>(255 * std::clamp(1.3f - d, 0.f, 1.f));
    }
  return p;
}

// A PNG of `w` x `h` pixels of `ch` (3 or 4) channels written a row at a time, `row(y)` giving
// row y; `level` is the zlib level, or -1 for libpng's default.
bool write_png_rows(const fs::path& path, unsigned w, unsigned h, unsigned ch, int level,
                    const std::function<const png_byte*(unsigned)>& row) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, 8, ch == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (level >= 0) png_set_compression_level(png, level);
  png_write_info(png, info);
  for (unsigned y = 0; y < h; ++y) png_write_row(png, row(y));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

bool write_png(const fs::path& path, const Pixels& p) {
  return write_png_rows(path, p.w, p.h, p.ch, -1,
                        [&](unsigned y) { return &p.data[static_cast<size_t>(y) * p.w * p.ch]; });
}

bool write_bmp(const fs::path& path, const Pixels& p) {  // 24-bit, bottom-up
  unsigned row = (p.w * 3 + 3) & ~3u;
  std::uint32_t size = 54 + row * p.h;
  std::string out(size, '\0');
  auto put32 = [&](size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
  };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, size);
  put32(10, 54);
  put32(14, 40);
  put32(18, p.w);
  put32(22, p.h);
  out[26] = 1;
  out[28] = 24;
  put32(34, row * p.h);
  for (unsigned y = 0; y < p.h; ++y)
    for (unsigned x = 0; x < p.w; ++x) {
      const std::uint8_t* s = &p.data[(static_cast<size_t>(p.h - 1 - y) * p.w + x) * 3];
      size_t d = 54 + static_cast<size_t>(y) * row + x * 3;
      out[d] = static_cast<char>(s[2]);
      out[d + 1] = static_cast<char>(s[1]);
      out[d + 2] = static_cast<char>(s[0]);
    }
  std::ofstream(path, std::ios::binary) << out;
  return true;
}

std::vector<Item> generated_items(const fs::path& src, int photos) {
  std::vector<Item> items;
  for (int i = 0; i < photos; ++i) {
    Pixels p = photo(1600, 1200, i);
    fs::path b = src / ("photo" + std::to_string(i) + ".bmp");
    write_bmp(b, p);
    items.push_back({b, "cjpeg", "jpeg", p.w * p.h / 1e6});
    fs::path w = src / ("still" + std::to_string(i) + ".png");
    write_png(w, photo(1200, 900, 100 + i));
    items.push_back({w, "cwebp", "webp", 1200 * 900 / 1e6});
    Pixels s = screenshot(1280, 800, i);
    fs::path sp = src / ("screen" + std::to_string(i) + ".png");
    write_png(sp, s);
    items.push_back({sp, "pngquant", "png", s.w * s.h / 1e6});
    Pixels t = transparent(800, 600, i);
    fs::path tp = src / ("alpha" + std::to_string(i) + ".png");
    write_png(tp, t);
    items.push_back({tp, "pngquant", "png", t.w * t.h / 1e6});
  }
  return items;
}

// Real photos: JPEGs alternately to JPEG and to WebP, PNGs to PNG.
std::vector<Item> folder_items(const std::vector<fs::path>& folders) {
  std::vector<fs::path> paths;
  for (const auto& f : folders) {
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(f, ec)) {
      std::string ext = lower_extension(e.path());
      if (e.is_regular_file() && (ext == "png" || ext == "jpg" || ext == "jpeg")) paths.push_back(e.path());
    }
  }
  std::sort(paths.begin(), paths.end());
  std::vector<Item> items;
  int jpegs = 0;
  for (const auto& p : paths) {
    auto h = read_image_header_file(p);
    if (!h.ok()) continue;
    Item it{p, "", "", h->width * static_cast<double>(h->height) / 1e6};
    if (lower_extension(p) == "png") it.peer = "pngquant", it.format = "png";
    else if (jpegs++ % 2 == 0) it.peer = "djpeg|cjpeg", it.format = "jpeg";
    else it.peer = "cwebp", it.format = "webp";
    items.push_back(it);
  }
  return items;
}

// ---------------------------------------------------------------- ours and the peers

json batch_files(const std::vector<Item>& items) {
  json files = json::array();
  for (const auto& it : items)
    files.push_back(json{{"path", it.path.string()},
                         {"name", it.path.filename().string()},
                         {"overrides", {{"outputFormat", it.format}}}});
  return files;
}

BatchHooks quiet_hooks(unsigned hardware_threads) {
  BatchHooks hooks = default_batch_hooks();
  hooks.hardware_threads = hardware_threads;
  hooks.append_history = [](json) {};
  hooks.start_upload = [] {};
  return hooks;
}

struct Run {
  double wall = 0, cpu = 0;
  std::vector<fs::path> outputs;  // by item; empty where nothing was written for it
  std::vector<bool> encoded;      // ours: the file holds our encoding (not the source kept as it is)
  std::uint64_t bytes = 0;
};

// `pool` worker threads (the batch's quantiser threads follow from it).
Run run_ours(const std::vector<Item>& items, const fs::path& out, unsigned pool, int quality) {
  json opts = {{"quality", quality}, {"outputMode", "folder"}, {"onlyIfSmaller", false}};
  const double c0 = self_cpu(), t0 = now_s();
  auto r = compress_images(nullptr, batch_files(items), out.string(), opts, quiet_hooks(pool));
  Run run;
  run.wall = now_s() - t0;
  run.cpu = self_cpu() - c0;
  run.outputs.assign(items.size(), {});
  run.encoded.assign(items.size(), false);
  if (!r.ok()) return run;
  const auto& results = (*r)["results"];
  for (size_t i = 0; i < results.size() && i < items.size(); ++i) {
    const auto& res = results[i];
    if (!res.value("success", false)) continue;
    run.outputs[i] = res.value("compressedFilePath", "");
    run.encoded[i] = !res.value("skipped", true);
    run.bytes += res.value("compressedFileSize", std::uint64_t{0});
  }
  return run;
}

std::vector<std::string> peer_argv(const Item& it, const fs::path& dest, int q) {
  const std::string qs = std::to_string(q);
  if (it.peer == "cjpeg")
    return {"cjpeg", "-quality", qs, "-sample", "1x1", "-baseline", "-outfile", dest.string(), it.path.string()};
  if (it.peer == "djpeg|cjpeg")
    return {"sh", "-c",
            "djpeg " + quoted(it.path.string()) + " | cjpeg -quality " + qs + " -sample 1x1 -baseline -outfile " +
                quoted(dest.string())};
  if (it.peer == "cwebp") return {"cwebp", "-quiet", "-q", qs, it.path.string(), "-o", dest.string()};
  return {"pngquant",
          "--speed",
          "10",
          "--nofs",
          "--quality=" + std::to_string(std::max(q - 25, 1)) + "-" + qs,
          "--force",
          "--output",
          dest.string(),
          it.path.string()};
}

std::string peer_extension(const Item& it) {
  if (it.format == "jpeg") return ".jpg";
  return "." + it.format;
}

// As many processes as our pool has workers, each quantiser with the threads ours gets.
Run run_peers(const std::vector<Item>& items, const fs::path& out, unsigned procs, int quality) {
  fs::create_directories(out);
  std::atomic<size_t> next{0};
  ProcessOptions po;
  // Ours: with the pool forced to `procs` workers, each quantiser gets max(1, procs / procs) threads.
  po.extra_env = {"OMP_NUM_THREADS=1"};
  Run run;
  run.outputs.assign(items.size(), {});
  const double c0 = children_cpu(), t0 = now_s();
  std::vector<std::thread> ts;
  for (unsigned t = 0; t < procs; ++t)
    ts.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < items.size();) {
        const fs::path dest = out / (std::to_string(i) + peer_extension(items[i]));
        if (run_ok(peer_argv(items[i], dest, quality), po) && fs::exists(dest)) run.outputs[i] = dest;
      }
    });
  for (auto& t : ts) t.join();
  run.wall = now_s() - t0;
  run.cpu = children_cpu() - c0;
  for (size_t i = 0; i < items.size(); ++i)  // a peer that kept nothing leaves the source as it is
    run.bytes += run.outputs[i].empty() ? file_length(items[i].path) : file_length(run.outputs[i]);
  return run;
}

// Pairs of runs, ours first in even pairs and the peers first in odd ones.
template <class A, class B>
void paired(int runs, A&& ours, B&& peers) {
  for (int r = 0; r < runs; ++r) {
    if (r % 2 == 0) {
      ours(r);
      peers(r);
    } else {
      peers(r);
      ours(r);
    }
  }
}

// The files of a set for 8 workers with no dominant one: a file of more than twice the median
// megapixels and more than a sixteenth of the set is left out, so that the ideal is the set's
// share of each worker and not one file's time.
std::vector<Item> without_dominant(const std::vector<Item>& items, std::vector<std::string>* dropped) {
  std::vector<double> mp;
  double total = 0;
  for (const auto& it : items) mp.push_back(it.megapixels), total += it.megapixels;
  const double limit = std::max(2 * median(mp), total / 16);
  std::vector<Item> kept;
  for (const auto& it : items) {
    if (it.megapixels <= limit) kept.push_back(it);
    else if (dropped) dropped->push_back(it.path.filename().string());
  }
  return kept;
}

void section_corpus(const std::vector<Item>& items, const fs::path& root, int runs, int quality) {
  double mp = 0;
  for (auto& it : items) mp += it.megapixels;
  std::printf("\n== corpus: %zu files, %.1f megapixels, quality %d, %d pairs\n", items.size(), mp, quality, runs);
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<unsigned> pools = {1, 2};
  if (cores > 2) pools.push_back(std::min(cores, MAX_POOL_THREADS));
  for (unsigned p : pools) {
    std::vector<std::string> dropped;
    const std::vector<Item> all = items;
    const std::vector<Item> set = p > 2 ? without_dominant(all, &dropped) : all;
    if (!dropped.empty()) {
      std::printf("pool %u leaves out the dominant file%s:", p, dropped.size() == 1 ? "" : "s");
      for (const auto& d : dropped) std::printf(" %s", d.c_str());
      std::printf("\n");
    }
    const std::vector<Item>& used = set;
    std::vector<double> cpu, wall;
    Run ours_last, peers_last;
    std::vector<Run> ours_runs(runs), peer_runs(runs);
    paired(
        runs,
        [&](int r) {
          fs::path o = root / ("ours-" + std::to_string(p) + "-" + std::to_string(r));
          ours_runs[r] = run_ours(used, o, p, quality);
        },
        [&](int r) {
          fs::path o = root / ("peer-" + std::to_string(p) + "-" + std::to_string(r));
          peer_runs[r] = run_peers(used, o, p, quality);
        });
    for (int r = 0; r < runs; ++r) {
      cpu.push_back(ours_runs[r].cpu / peer_runs[r].cpu);
      wall.push_back(ours_runs[r].wall / peer_runs[r].wall);
    }
    const Run& o = ours_runs.back();
    const Run& q = peer_runs.back();
    int compared = 0, identical = 0;
    std::map<std::string, std::pair<int, int>> by_peer;
    for (size_t i = 0; i < used.size(); ++i) {
      if (!o.encoded[i] || o.outputs[i].empty() || q.outputs[i].empty()) continue;
      ++compared;
      const bool same = file_bytes(o.outputs[i]) == file_bytes(q.outputs[i]);
      identical += same;
      auto& c = by_peer[used[i].peer];
      ++c.second;
      c.first += same;
    }
    std::vector<double> ours_cpu, peer_cpu;
    for (int r = 0; r < runs; ++r) ours_cpu.push_back(ours_runs[r].cpu), peer_cpu.push_back(peer_runs[r].cpu);
    std::printf("pool %u: cpu s ours %.2f peers %.2f; ratio ours/peers cpu %s, wall %s, size %.3f\n", p,
                median(ours_cpu), median(peer_cpu), spread(cpu).c_str(), spread(wall).c_str(),
                static_cast<double>(o.bytes) / static_cast<double>(q.bytes));
    std::printf("        the peers' bytes exactly: %d of %d compared (", identical, compared);
    bool first = true;
    for (auto& [peer, c] : by_peer) {
      std::printf("%s%s %d/%d", first ? "" : ", ", peer.c_str(), c.first, c.second);
      first = false;
    }
    std::printf(")\n");
    for (int r = 0; r + 1 < runs; ++r) {
      std::error_code ec;
      fs::remove_all(root / ("ours-" + std::to_string(p) + "-" + std::to_string(r)), ec);
      fs::remove_all(root / ("peer-" + std::to_string(p) + "-" + std::to_string(r)), ec);
    }
  }
}

// PNG to PNG alone on 8 workers against pngquant in as many processes (one quantiser thread each).
void section_png8(const std::vector<Item>& items, const fs::path& root, int runs, int quality) {
  constexpr unsigned kWorkers = 8;
  std::vector<Item> pngs;
  for (const auto& it : items)
    if (it.peer == "pngquant") pngs.push_back(it);
  pngs = without_dominant(pngs, nullptr);
  std::printf("\n== png8: %zu PNG files to PNG on %u workers against pngquant, %d pairs\n", pngs.size(), kWorkers,
              runs);
  std::vector<double> cpu, ours_cpu, peer_cpu;
  std::vector<Run> ours_runs(runs), peer_runs(runs);
  paired(
      runs, [&](int r) { ours_runs[r] = run_ours(pngs, root / ("png8-ours-" + std::to_string(r)), kWorkers, quality); },
      [&](int r) { peer_runs[r] = run_peers(pngs, root / ("png8-peer-" + std::to_string(r)), kWorkers, quality); });
  for (int r = 0; r < runs; ++r) {
    cpu.push_back(ours_runs[r].cpu / peer_runs[r].cpu);
    ours_cpu.push_back(ours_runs[r].cpu), peer_cpu.push_back(peer_runs[r].cpu);
  }
  std::printf("cpu s ours %.2f pngquant %.2f; ratio ours/pngquant %s (goal <= 1.05)\n", median(ours_cpu),
              median(peer_cpu), spread(cpu).c_str());
}

// ---------------------------------------------------------------- large photos made from a real one

// A photo of w x h from the largest real JPEG, encoded at the highest quality whose file stays
// within `max_bytes`.
bool make_large_photo(const fs::path& source, std::uint32_t w, std::uint32_t h, std::uint64_t max_bytes,
                      const fs::path& dest) {
  DecodedImage big;
  {
    auto src = decode_image_file(source);
    if (!src.ok()) return false;
    big = resize_image(*src, w, h);
  }
  for (int q = 96; q >= 60; q -= 4) {
    auto bytes = encode_image_bytes(big, ImageFormat::JPEG, static_cast<std::uint8_t>(q));
    if (!bytes.ok()) return false;
    if (bytes->size() <= max_bytes) return atomic_write(dest, *bytes).ok();
  }
  return false;
}

fs::path largest_jpeg(const std::vector<Item>& items) {
  fs::path best;
  double mp = 0;
  for (const auto& it : items)
    if ((it.peer == "djpeg|cjpeg" || it.peer == "cwebp") && it.megapixels > mp) best = it.path, mp = it.megapixels;
  return best;
}

json file_options(const std::string& format, int quality) {
  return json{{"outputFormat", format}, {"quality", quality}, {"outputMode", "folder"}, {"onlyIfSmaller", false}};
}

void section_jpeg24(const fs::path& photo24, const fs::path& root, int runs, int quality) {
  std::printf("\n== jpeg24: %s, JPEG to JPEG at quality %d against djpeg | cjpeg -sample 1x1 -baseline, %d pairs\n",
              photo24.filename().c_str(), quality, runs);
  std::vector<double> ratio, ours_cpu, peer_cpu;
  fs::path ours_out, peer_out = root / "jpeg24-peer.jpg";
  const Item peer{photo24, "djpeg|cjpeg", "jpeg", 0};
  paired(
      runs,
      [&](int r) {
        fs::path dir = root / ("jpeg24-ours-" + std::to_string(r));
        // The process's CPU: the decode runs on a thread of its own beside the encode.
        const double c0 = self_cpu();
        auto res = compress_file(photo24.string(), photo24.filename().string(), dir.string(),
                                 read_compression_options(file_options("jpeg", quality)));
        ours_cpu.push_back(self_cpu() - c0);
        if (res.ok()) ours_out = res->compressed_file_path;
      },
      [&](int) {
        const double c0 = children_cpu();
        run_ok(peer_argv(peer, peer_out, quality));
        peer_cpu.push_back(children_cpu() - c0);
      });
  for (int r = 0; r < runs; ++r) ratio.push_back(ours_cpu[r] / peer_cpu[r]);
  const bool same = !ours_out.empty() && file_bytes(ours_out) == file_bytes(peer_out);
  std::printf("cpu s ours %.3f peers %.3f; ratio ours/peers %s (goal <= 1.02); bytes identical: %s\n", median(ours_cpu),
              median(peer_cpu), spread(ratio).c_str(), same ? "yes" : "NO");
}

// One file through compress_file in a process of its own: the peak beside what the process held before.
struct Peak {
  std::uint64_t before_kib = 0, peak_kib = 0, width = 0, height = 0;
  bool ok = false;
};

Peak child_peak(const fs::path& self, const fs::path& photo, const std::string& format, int quality,
                const fs::path& out) {
  Peak p;
  auto r = run_process({self.string(), "--child-peak", photo.string(), format, std::to_string(quality), out.string()});
  if (!r.ok() || !r->success()) return p;
  std::istringstream in(r->out);
  p.ok = static_cast<bool>(in >> p.before_kib >> p.peak_kib >> p.width >> p.height);
  return p;
}

int child_peak_main(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::string photo = argv[2], format = argv[3], out = argv[5];
  const int quality = std::atoi(argv[4]);
  auto h = read_image_header_file(photo);
  if (!h.ok()) return 1;
  const std::uint64_t before = status_kib("VmRSS");
  auto r = compress_file(photo, fs::path(photo).filename().string(), out,
                         read_compression_options(file_options(format, quality)));
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::printf("%llu %llu %u %u\n", static_cast<unsigned long long>(before),
              static_cast<unsigned long long>(status_kib("VmHWM")), h->width, h->height);
  return 0;
}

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

void section_memory(const fs::path& self, const fs::path& photo24, const fs::path& root, int quality) {
  std::printf("\n== memory: the peak of one worker on %s per decoded image (width x height x 4)\n",
              photo24.filename().c_str());
  for (const auto& [format, goal] : {std::pair<std::string, double>{"jpeg", 1.1}, {"png", 1.1}, {"webp", 2.5}}) {
    std::vector<double> ratios;
    Peak p;
    for (int r = 0; r < 3; ++r) {  // memory hardly varies; three runs show it
      p = child_peak(self, photo24, format, quality, root / ("memory-" + format + "-" + std::to_string(r)));
      if (!p.ok) break;
      ratios.push_back(static_cast<double>(p.peak_kib - std::min(p.peak_kib, p.before_kib)) * 1024.0 /
                       (4.0 * static_cast<double>(p.width * p.height)));
    }
    if (!p.ok) {
      std::printf("%-5s failed\n", format.c_str());
      continue;
    }
    std::printf("%-5s peak %.0f MB beside %.0f MB held before: %s x the decoded image (goal <= %.1f)\n", format.c_str(),
                (p.peak_kib - p.before_kib) / 1024.0, p.before_kib / 1024.0, spread(ratios).c_str(), goal);
  }
}

// ---------------------------------------------------------------- eight 96 MP photos

int child_batch_main(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::uint64_t budget = std::strtoull(argv[2], nullptr, 10);
  const std::string out = argv[3];
  json files = json::array();
  for (int i = 4; i < argc; ++i)
    files.push_back(json{{"path", argv[i]}, {"name", fs::path(argv[i]).filename().string()}});
  BatchHooks hooks = quiet_hooks(0);
  unsigned pool = 0;
  hooks.on_pool_size = [&](unsigned p) { pool = p; };
  if (budget) hooks.memory_budget = std::make_shared<MemoryBudget>(budget);
  const std::uint64_t limit = budget ? budget : MemoryBudget::process().limit();
  const std::uint64_t before = status_kib("VmRSS");
  const double t0 = now_s();
  auto r = compress_images(nullptr, files, out, json{{"quality", 75}}, hooks);
  if (!r.ok()) return 1;
  std::printf("%llu %llu %u %llu %.2f %d\n", static_cast<unsigned long long>(before),
              static_cast<unsigned long long>(status_kib("VmHWM")), pool, static_cast<unsigned long long>(limit),
              now_s() - t0, (*r)["successfulCompressionsCount"].get<int>());
  return 0;
}

void section_eight96(const fs::path& self, const fs::path& photo96, const fs::path& root) {
  std::printf("\n== eight96: eight copies of %s (%.1f MiB) on the default pool\n", photo96.filename().c_str(),
              file_length(photo96) / 1048576.0);
  std::vector<std::string> copies;
  for (int i = 0; i < 8; ++i) {
    fs::path c = root / ("big" + std::to_string(i) + ".jpg");
    std::error_code ec;
    fs::copy_file(photo96, c, fs::copy_options::overwrite_existing, ec);
    copies.push_back(c.string());
  }
  for (std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{1} << 30}) {
    std::vector<std::string> argv = {self.string(), "--child-batch", std::to_string(budget),
                                     (root / ("eight96-" + std::to_string(budget))).string()};
    argv.insert(argv.end(), copies.begin(), copies.end());
    auto r = run_process(argv);
    unsigned long long before = 0, peak = 0, limit = 0;
    unsigned pool = 0;
    double secs = 0;
    int ok = 0;
    if (!r.ok() || !r->success() ||
        std::sscanf(r->out.c_str(), "%llu %llu %u %llu %lf %d", &before, &peak, &pool, &limit, &secs, &ok) != 6) {
      std::printf("failed\n");
      continue;
    }
    const double gb = (peak - before) * 1024.0 / 1e9;
    std::printf("%s: pool %u, %d done in %.1f s, peak %.2f GB (%.2f GiB) beside %.0f MB; budget %.2f GiB: %s\n",
                budget ? "a 1 GiB budget" : "the default budget", pool, ok, secs, gb, (peak - before) / 1048576.0,
                before / 1024.0, limit / 1073741824.0,
                (peak - before) * 1024.0 <= static_cast<double>(limit) ? "within" : "ABOVE");
    if (!budget) std::printf("        goal: under 3 GB\n");
  }
  for (const auto& c : copies) fs::remove(c);
}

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

void section_jpeg96(const fs::path& photo96, const fs::path& root, int runs, int quality) {
  std::printf(
      "\n== jpeg96: %s (%.1f MiB) JPEG to JPEG at quality %d against djpeg | cjpeg -sample 1x1 -baseline, %d pairs\n",
      photo96.filename().c_str(), file_length(photo96) / 1048576.0, quality, runs);
  std::vector<double> ratio, ours_cpu, peer_cpu;
  int encodes = 0, decodes = 0;
  std::uint64_t ours_bytes = 0;
  const fs::path peer_out = root / "jpeg96-peer.jpg";
  const Item peer{photo96, "djpeg|cjpeg", "jpeg", 0};
  paired(
      runs,
      [&](int r) {
        jpeg_encodes = 0;
        jpeg_decodes = 0;
        const double c0 = self_cpu();  // the decode's thread too
        auto res = compress_file(photo96.string(), photo96.filename().string(),
                                 (root / ("jpeg96-ours-" + std::to_string(r))).string(),
                                 read_compression_options(file_options("jpeg", quality)));
        ours_cpu.push_back(self_cpu() - c0);
        encodes = jpeg_encodes;
        decodes = jpeg_decodes;
        if (res.ok()) ours_bytes = res->compressed_file_size;
      },
      [&](int) {
        const double c0 = children_cpu();
        run_ok(peer_argv(peer, peer_out, quality));
        peer_cpu.push_back(children_cpu() - c0);
      });
  for (int r = 0; r < runs; ++r) ratio.push_back(ours_cpu[r] / peer_cpu[r]);
  std::printf("compress_file: %d JPEG encode%s (goal: one), %d decode%s; output %.1f MiB, the peers' %.1f MiB\n",
              encodes, encodes == 1 ? "" : "s", decodes, decodes == 1 ? "" : "s", ours_bytes / 1048576.0,
              file_length(peer_out) / 1048576.0);
  std::printf("cpu s ours %.3f peers %.3f; ratio ours/peers %s (goal <= 1.02)\n", median(ours_cpu), median(peer_cpu),
              spread(ratio).c_str());
}

// ---------------------------------------------------------------- what a file costs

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

// ---------------------------------------------------------------- the idle tail

// When the last of `times` ends on `workers`, each taking the next file in `order` as it frees.
double makespan(const std::vector<double>& times, const std::vector<size_t>& order, unsigned workers) {
  std::vector<double> free_at(workers, 0.0);
  for (size_t i : order) {
    auto w = std::min_element(free_at.begin(), free_at.end());
    *w += times[i];
  }
  return *std::max_element(free_at.begin(), free_at.end());
}

void section_tail(const std::vector<Item>& pool_items, const fs::path& root, int runs, int quality) {
  constexpr unsigned kWorkers = 8;
  std::vector<Item> items(pool_items.begin(), pool_items.begin() + std::min<size_t>(40, pool_items.size()));
  std::printf("\n== tail: %zu mixed files on %u workers, %d runs\n", items.size(), kWorkers, runs);
  json opts = {{"quality", quality}, {"outputMode", "folder"}, {"onlyIfSmaller", false}};
  // Each file alone, as a worker of the batch runs it (one quantiser thread).
  std::vector<double> times(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    std::vector<double> t;
    for (int r = 0; r < std::max(3, runs / 2); ++r) {
      const double c0 = self_cpu();
      auto res = compress_images(nullptr, batch_files({items[i]}),
                                 (root / ("tail-one-" + std::to_string(i) + "-" + std::to_string(r))).string(), opts,
                                 quiet_hooks(1));
      t.push_back(self_cpu() - c0);
    }
    times[i] = median(t);
  }
  double total = 0, largest = 0;
  for (double t : times) total += t, largest = std::max(largest, t);
  const double ideal = std::max(total / kWorkers, largest);
  std::vector<double> walls, busy;
  for (int r = 0; r < runs; ++r) {
    const double t0 = now_s(), c0 = self_cpu();
    auto res = compress_images(nullptr, batch_files(items), (root / ("tail-" + std::to_string(r))).string(), opts,
                               quiet_hooks(kWorkers));
    walls.push_back(now_s() - t0);
    busy.push_back((self_cpu() - c0) / walls.back());
  }
  // The same file times run in the list's order, and in the order the pool starts them.
  std::vector<size_t> listed(items.size()), dispatched;
  std::vector<double> work(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    listed[i] = i;
    work[i] = estimate_job(items[i].path.string(),
                           read_compression_options(json{{"outputFormat", items[i].format}, {"quality", quality}}))
                  .work;
  }
  dispatched = listed;
  std::stable_sort(dispatched.begin(), dispatched.end(), [&](size_t a, size_t b) { return work[a] > work[b]; });
  std::vector<size_t> longest = listed;  // by the times themselves
  std::stable_sort(longest.begin(), longest.end(), [&](size_t a, size_t b) { return times[a] > times[b]; });
  std::vector<double> ratio;
  for (double w : walls) ratio.push_back(w / ideal);
  std::printf("files alone: %.1f s of CPU in all, the largest %.2f s (%.1f %% of it); ideal %.2f s\n", total, largest,
              100 * largest / total, ideal);
  std::printf(
      "with these file times on %u free workers: the pool's order %.3f x the ideal (goal <= 1.05); list order "
      "%.3f x, longest first %.3f x\n",
      kWorkers, makespan(times, dispatched, kWorkers) / ideal, makespan(times, listed, kWorkers) / ideal,
      makespan(times, longest, kWorkers) / ideal);
  std::printf(
      "batch wall %s s: %s x the ideal (goal <= 1.05; on a loaded machine the wall says more of the load); "
      "cores busy on average %s of %u\n",
      spread(walls, "%.2f").c_str(), spread(ratio).c_str(), spread(busy, "%.1f").c_str(), kWorkers);
}

// ---------------------------------------------------------------- a busy machine

using qv::bench::BusyLoad;

void section_busy(const std::vector<Item>& mixed, const fs::path& root, int runs, int quality) {
  constexpr unsigned kBusy = 8, kPeers = 8;
  std::vector<Item> items(mixed.begin(), mixed.begin() + std::min<size_t>(40, mixed.size()));
  std::printf("\n== busy: %zu mixed files on the default pool beside %u busy processes, %d pairs\n", items.size(),
              kBusy, runs);
  for (const bool loaded : {false, true}) {
    std::vector<Run> ours_runs(runs), peer_runs(runs);
    {
      std::optional<BusyLoad> load;
      if (loaded) load.emplace(kBusy);
      paired(
          runs,
          [&](int r) {
            ours_runs[r] =
                run_ours(items, root / ("busy-ours-" + std::to_string(loaded) + std::to_string(r)), 0, quality);
          },
          [&](int r) {
            peer_runs[r] =
                run_peers(items, root / ("busy-peer-" + std::to_string(loaded) + std::to_string(r)), kPeers, quality);
          });
    }
    std::vector<double> wall, ours_wall, peer_wall, ours_cores, peer_cores;
    for (int r = 0; r < runs; ++r) {
      wall.push_back(ours_runs[r].wall / peer_runs[r].wall);
      ours_wall.push_back(ours_runs[r].wall);
      peer_wall.push_back(peer_runs[r].wall);
      ours_cores.push_back(ours_runs[r].cpu / ours_runs[r].wall);
      peer_cores.push_back(peer_runs[r].cpu / peer_runs[r].wall);
    }
    std::printf("%s: wall s ours %s, peers %s; ratio ours/peers wall %s%s; cores on average ours %s, peers %s\n",
                loaded ? "beside 8 busy processes" : "quiet", spread(ours_wall, "%.2f").c_str(),
                spread(peer_wall, "%.2f").c_str(), spread(wall).c_str(), loaded ? " (goal <= 1.2)" : "",
                spread(ours_cores, "%.2f").c_str(), spread(peer_cores, "%.2f").c_str());
  }
}

// ---------------------------------------------------------------- large photos, small files, small PNGs

// A process that keeps the disk busy, as a neighbour copying or backing up files does: 1 MiB
// writes to a file in `folder`, its data synced every 16 MiB, rewritten from the start at 512 MiB.
struct DiskBusyWriter {
  pid_t pid = -1;
  explicit DiskBusyWriter(const fs::path& folder) {
    const std::string path = (folder / "disk-busy.bin").string();
    std::vector<char> block(1 << 20);  // made before the fork: the child only makes system calls
    std::mt19937 rng(7);
    for (auto& c : block) c = static_cast<char>(rng());
    pid = ::fork();
    if (pid != 0) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (std::size_t written = 0;; written += block.size()) {
      if (written >= (512u << 20)) {
        (void)::ftruncate(fd, 0);
        ::lseek(fd, 0, SEEK_SET);
        written = 0;
      }
      if (::write(fd, block.data(), block.size()) < 0) ::_exit(1);
      if (written % (16u << 20) == 0) ::fdatasync(fd);
    }
  }
  ~DiskBusyWriter() {
    if (pid > 0) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
  }
};

// `n` files made of `distinct` different ones (copies of them beyond), named by their index.
std::vector<Item> copies_of(const std::vector<fs::path>& distinct, std::size_t n, const fs::path& folder,
                            const std::string& peer, const std::string& format, double megapixels) {
  fs::create_directories(folder);
  std::vector<Item> items;
  for (std::size_t i = 0; i < n && !distinct.empty(); ++i) {
    const fs::path& from = distinct[i % distinct.size()];
    // A char first: GCC 12 at -O3 warns falsely of the insert behind "f" + std::to_string(i).
    const fs::path to = folder / ('f' + std::to_string(i) + from.extension().string());
    std::error_code ec;
    if (!fs::exists(to)) fs::copy_file(from, to, ec);
    items.push_back({to, peer, format, megapixels});
  }
  return items;
}

// The peers as `xargs -P procs` runs them: one list of files, xargs starting each pipeline, so
// that the peers' figures hold no start-up costs of this (large) process. With `starts_only` the
// same processes start for each file and do nothing: what the peers' process starts cost alone,
// which on some machines (a start of /bin/true taking 10 ms of CPU) outweighs a small file's work.
Run run_peers_xargs(const std::vector<Item>& items, const fs::path& out, unsigned procs, int quality,
                    bool starts_only = false) {
  fs::create_directories(out);
  const std::string qs = std::to_string(quality);
  const bool png = !items.empty() && items[0].peer == "pngquant";
  const fs::path list = out / "list.txt";
  {
    std::ofstream l(list);
    for (size_t i = 0; i < items.size(); ++i)
      l << items[i].path.string() << ' ' << (out / (std::to_string(i) + peer_extension(items[i]))).string() << '\n';
  }
  const std::string work = png ? "pngquant --speed 10 --nofs --quality=" + std::to_string(std::max(quality - 25, 1)) +
                                     "-" + qs + " --force --output \"$1\" \"$0\""
                               : "djpeg \"$0\" | cjpeg -quality " + qs + " -sample 1x1 -baseline -outfile \"$1\"";
  const std::string starts =
      png ? "pngquant --version >/dev/null" : "djpeg -version </dev/null 2>/dev/null | cjpeg -version 2>/dev/null";
  const std::string& body = starts_only ? starts : work;
  Run run;
  run.outputs.assign(items.size(), {});
  const double c0 = children_cpu(), t0 = now_s();
  run_ok({"sh", "-c",
          "OMP_NUM_THREADS=1 xargs -a " + quoted(list.string()) + " -P " + std::to_string(procs) + " -L 1 sh -c " +
              quoted(body) + " || true"});
  run.wall = now_s() - t0;
  run.cpu = children_cpu() - c0;
  for (size_t i = 0; i < items.size(); ++i) {
    const fs::path dest = out / (std::to_string(i) + peer_extension(items[i]));
    if (fs::exists(dest)) run.outputs[i] = dest;
    run.bytes += run.outputs[i].empty() ? file_length(items[i].path) : file_length(run.outputs[i]);
  }
  return run;
}

struct PairFigures {
  std::vector<double> wall, cpu, ours_wall, peer_wall;
  // Against the peers less what their process starts alone cost in the same pair.
  std::vector<double> net_wall, net_cpu, start_wall, start_share;  // "-": the starts were nearly all of it
  // With a load beside: the cores each side and the busy processes beside it had on average.
  std::vector<double> ours_cores, peer_cores, busy_beside_ours, busy_beside_peers;
};

PairFigures pair_runs(int runs, const std::vector<Item>& items, const fs::path& root, const std::string& tag,
                      unsigned pool, unsigned procs, int quality, std::uint64_t* ours_bytes = nullptr,
                      std::uint64_t* peer_bytes = nullptr, const qv::bench::BusyLoad* load = nullptr) {
  std::vector<Run> ours(runs), peers(runs), starts(runs);
  std::vector<double> busy_ours(runs), busy_peers(runs);
  auto busy_now = [load] { return load ? load->cpu_seconds() : 0.0; };
  paired(
      runs,
      [&](int r) {
        const fs::path o = root / (tag + "-ours-" + std::to_string(r));
        const double b0 = busy_now();
        ours[r] = run_ours(items, o, pool, quality);
        busy_ours[r] = busy_now() - b0;
        std::error_code ec;
        if (r + 1 < runs) fs::remove_all(o, ec);
      },
      [&](int r) {
        const fs::path o = root / (tag + "-peer-" + std::to_string(r));
        const double b0 = busy_now();
        peers[r] = run_peers_xargs(items, o, procs, quality);
        busy_peers[r] = busy_now() - b0;
        std::error_code ec;
        if (r + 1 < runs) fs::remove_all(o, ec);
        const fs::path so = root / (tag + "-starts-" + std::to_string(r));
        starts[r] = run_peers_xargs(items, so, procs, quality, true);
        fs::remove_all(so, ec);
      });
  PairFigures f;
  for (int r = 0; r < runs; ++r) {
    f.wall.push_back(ours[r].wall / peers[r].wall);
    f.cpu.push_back(ours[r].cpu / peers[r].cpu);
    f.ours_wall.push_back(ours[r].wall);
    f.peer_wall.push_back(peers[r].wall);
    f.start_wall.push_back(starts[r].wall);
    f.start_share.push_back(starts[r].wall / peers[r].wall);
    if (load) {
      f.ours_cores.push_back(ours[r].cpu / ours[r].wall);
      f.peer_cores.push_back(peers[r].cpu / peers[r].wall);
      f.busy_beside_ours.push_back(busy_ours[r] / ours[r].wall);
      f.busy_beside_peers.push_back(busy_peers[r] / peers[r].wall);
    }
    // Where the starts take nearly all of the peers' time, what is left of it is noise.
    if (peers[r].wall - starts[r].wall > 0.2 * peers[r].wall)
      f.net_wall.push_back(ours[r].wall / (peers[r].wall - starts[r].wall));
    if (peers[r].cpu - starts[r].cpu > 0.2 * peers[r].cpu)
      f.net_cpu.push_back(ours[r].cpu / (peers[r].cpu - starts[r].cpu));
  }
  if (ours_bytes) *ours_bytes = ours.back().bytes;
  if (peer_bytes) *peer_bytes = peers.back().bytes;
  return f;
}

// The figures against the peers less their process starts, measured in the same pairs.
void print_net(const PairFigures& f) {
  std::printf(
      "  the peers' process starts alone: wall s %s, %s of the peers' wall; ours against the peers less them: "
      "wall %s, cpu %s\n",
      spread(f.start_wall, "%.2f").c_str(), spread(f.start_share, "%.2f").c_str(), spread(f.net_wall).c_str(),
      spread(f.net_cpu).c_str());
}

// The one-minute load average, as /proc/loadavg gives it.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "-" : one;
}

// 24 photos of 6 MP, JPEG to JPEG, on the default pool beside 8 busy processes, against
// djpeg | cjpeg 8 at a time beside the same load.
void section_busy_photos(const std::vector<Item>& real, const fs::path& root, int runs, int quality) {
  constexpr unsigned kBusy = 8, kPeers = 8;
  constexpr std::size_t kPhotos = 24;
  std::vector<fs::path> made;
  const fs::path folder = root / "photos6";
  fs::create_directories(folder);
  for (const auto& it : real) {
    if (made.size() >= kPhotos) break;
    if (it.peer == "pngquant") continue;
    const fs::path dest = folder / ("p" + std::to_string(made.size()) + ".jpg");
    if (make_large_photo(it.path, 3000, 2000, 3ull << 20, dest)) made.push_back(dest);
  }
  if (made.empty()) return;
  std::vector<Item> items;
  for (std::size_t i = 0; i < kPhotos; ++i) {  // fewer real photos: the first ones again, as copies
    const fs::path p = i < made.size() ? made[i] : folder / ('p' + std::to_string(i) + ".jpg");
    std::error_code ec;
    if (i >= made.size()) fs::copy_file(made[i % made.size()], p, ec);
    items.push_back({p, "djpeg|cjpeg", "jpeg", 6.0});
  }
  std::printf(
      "\n== busyphotos: %zu photos of 6 MP to JPEG at quality %d on the default pool beside %u busy processes, "
      "against djpeg | cjpeg by %u, %d pairs\n",
      items.size(), quality, kBusy, kPeers, runs);
  PairFigures f;
  const std::string load_before = load_average();
  {
    BusyLoad load(kBusy);
    f = pair_runs(runs, items, root, "photos6", 0, kPeers, quality, nullptr, nullptr, &load);
  }
  const std::string load_after = load_average();
  std::printf("wall s ours %s, peers %s; ratio ours/peers wall %s (goal <= 1.2), cpu %s\n",
              spread(f.ours_wall, "%.2f").c_str(), spread(f.peer_wall, "%.2f").c_str(), spread(f.wall).c_str(),
              spread(f.cpu).c_str());
  // Where the machine has other work too, what our side and the busy processes get together can
  // differ between the sides, not only how it is split between them.
  std::printf("  cores had: ours %s with the busy processes %s beside; the peers %s with %s beside\n",
              spread(f.ours_cores, "%.2f").c_str(), spread(f.busy_beside_ours, "%.2f").c_str(),
              spread(f.peer_cores, "%.2f").c_str(), spread(f.busy_beside_peers, "%.2f").c_str());
  // The scheduler shares the cores out by runnable thread: our pool's workers against the busy
  // processes and the peers' pipelines (two processes a file) against the same. The pool is
  // bounded by the usable cores and MAX_POOL_THREADS, so no larger pool is timed here.
  std::printf("  our pool: %u workers (the usable cores, at most %u); the peers: %u pipelines of 2 processes\n",
              std::min(usable_cpus(), MAX_POOL_THREADS), MAX_POOL_THREADS, kPeers);
  print_net(f);
  std::printf("  the machine's load (1 min) before and after: %s, %s\n", load_before.c_str(), load_after.c_str());
}

// Many small JPEGs (0.3 MP) on 4 workers beside a writer that keeps the disk busy, against
// djpeg | cjpeg by 4 beside the same writer. Ours are on the disk when the batch answers.
void section_small_files(const fs::path& root, int runs, int quality, std::size_t count) {
  constexpr unsigned kWorkers = 4;
  const fs::path made = root / "small-made";
  fs::create_directories(made);
  std::vector<fs::path> distinct;
  for (unsigned i = 0; i < 24; ++i) {
    Pixels p = photo(640, 480, 300 + i);
    DecodedImage img;
    img.width = p.w;
    img.height = p.h;
    img.color = ColorType::RGB8;
    img.data.assign(p.data.begin(), p.data.end());
    auto bytes = encode_image_bytes(img, ImageFormat::JPEG, 92);
    if (!bytes.ok()) continue;
    const fs::path dest = made / ('s' + std::to_string(i) + ".jpg");
    if (atomic_write(dest, *bytes).ok()) distinct.push_back(dest);
  }
  const std::vector<Item> items = copies_of(distinct, count, root / "small", "djpeg|cjpeg", "jpeg", 0.3);
  std::printf(
      "\n== smallfiles: %zu JPEGs of 0.3 MP to JPEG on %u workers beside a writer keeping the disk busy, "
      "against djpeg | cjpeg by %u, %d pairs\n",
      items.size(), kWorkers, kWorkers, runs);
  PairFigures f;
  {
    DiskBusyWriter writer(root);
    f = pair_runs(runs, items, root, "small", kWorkers, kWorkers, quality);
  }
  std::error_code ec;
  fs::remove(root / "disk-busy.bin", ec);
  std::printf("wall s ours %s, peers %s; ratio ours/peers wall %s (goal <= 1.1), cpu %s\n",
              spread(f.ours_wall, "%.2f").c_str(), spread(f.peer_wall, "%.2f").c_str(), spread(f.wall).c_str(),
              spread(f.cpu).c_str());
  print_net(f);
}

// Many small PNGs (screenshots and transparent pictures of 0.1-0.2 MP) to PNG on 8 workers
// against pngquant in as many processes: CPU and size.
void section_png_small(const fs::path& root, int runs, int quality, std::size_t count) {
  constexpr unsigned kWorkers = 8;
  const fs::path made = root / "pngsmall-made";
  fs::create_directories(made);
  std::vector<fs::path> distinct;
  for (unsigned i = 0; i < 24; ++i) {
    const fs::path dest = made / ('n' + std::to_string(i) + ".png");
    if (write_png(dest, i % 2 ? screenshot(480, 320, 40 + i) : transparent(400, 300, 40 + i))) distinct.push_back(dest);
  }
  const std::vector<Item> items = copies_of(distinct, count, root / "pngsmall", "pngquant", "png", 0.15);
  std::printf("\n== pngsmall: %zu small PNGs to PNG on %u workers against pngquant by %u, %d pairs\n", items.size(),
              kWorkers, kWorkers, runs);
  std::uint64_t ours_bytes = 0, peer_bytes = 0;
  const PairFigures f = pair_runs(runs, items, root, "pngsmall", kWorkers, kWorkers, quality, &ours_bytes, &peer_bytes);
  std::printf("ratio ours/pngquant cpu %s (goal <= 1.0), wall %s; size %.3f\n", spread(f.cpu).c_str(),
              spread(f.wall).c_str(), static_cast<double>(ours_bytes) / static_cast<double>(peer_bytes));
  print_net(f);
}

// ---------------------------------------------------------------- many small photos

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

// ---------------------------------------------------------------- PDF

// One A4 page per photo, each as a DCT image at quality 95, so that recompression has work to do.
bool make_pdf(const std::vector<fs::path>& photos, const fs::path& dest) {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFPageDocumentHelper pages(pdf);
  for (const auto& p : photos) {
    auto img = decode_image_file(p);
    if (!img.ok()) return false;
    auto jpeg = encode_image_bytes(*img, ImageFormat::JPEG, 95);
    if (!jpeg.ok()) return false;
    const std::string w = std::to_string(img->width), h = std::to_string(img->height);
    QPDFObjectHandle stream = pdf.makeIndirectObject(QPDFObjectHandle::newStream(&pdf, *jpeg));
    stream.replaceDict(QPDFObjectHandle::parse("<< /Type /XObject /Subtype /Image /Width " + w + " /Height " + h +
                                               " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode >>"));
    stream.getDict().replaceKey("/Length", QPDFObjectHandle::newInteger(static_cast<long long>(jpeg->size())));
    // On an A4 page, as documents are printed: gs then resamples each photo to its resolution too,
    // where a page of the photo's own pixel size (72 dpi) would let it pass the JPEGs through.
    const double fit = std::min(595.0 / img->width, 842.0 / img->height);
    char place[128];
    std::snprintf(place, sizeof place, "q %.2f 0 0 %.2f %.2f %.2f cm /Im0 Do Q\n", img->width * fit, img->height * fit,
                  (595.0 - img->width * fit) / 2, (842.0 - img->height * fit) / 2);
    QPDFObjectHandle content = pdf.makeIndirectObject(QPDFObjectHandle::newStream(&pdf, place));
    QPDFObjectHandle page = pdf.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 595 842] /Resources << /XObject << >> >> >>"));
    page.getKey("/Resources").getKey("/XObject").replaceKey("/Im0", stream);
    page.replaceKey("/Contents", content);
    pages.addPage(QPDFPageObjectHelper(page), false);
  }
  QPDFWriter writer(pdf, dest.c_str());
  writer.setStaticID(true);
  writer.write();
  return true;
}

void section_pdf(const fs::path& pdf, const fs::path& root, int runs) {
  std::printf("\n== pdf: %s (%.1f MB) against gs -sDEVICE=pdfwrite -dPDFSETTINGS=/ebook, %d pairs\n",
              pdf.filename().c_str(), file_length(pdf) / 1e6, runs);
  std::vector<double> ours, peers, ratio;
  std::uint64_t ours_bytes = 0, peer_bytes = 0;
  paired(
      runs,
      [&](int r) {
        const double t0 = now_s();
        auto res = compress_file(pdf.string(), pdf.filename().string(), (root / ("pdf-" + std::to_string(r))).string(),
                                 read_compression_options(json{{"outputMode", "folder"}}));
        ours.push_back(now_s() - t0);
        if (res.ok()) ours_bytes = res->compressed_file_size;
      },
      [&](int) {
        const fs::path out = root / "pdf-gs.pdf";
        const double t0 = now_s();
        run_ok({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-dPDFSETTINGS=/ebook",
                "-sOutputFile=" + out.string(), pdf.string()});
        peers.push_back(now_s() - t0);
        peer_bytes = file_length(out);
      });
  for (int r = 0; r < runs; ++r) ratio.push_back(ours[r] / peers[r]);
  std::printf("wall s ours %s, gs %s; ours/gs %s (goal <= 1.0); bytes ours %.1f MB, gs %.1f MB\n", spread(ours).c_str(),
              spread(peers).c_str(), spread(ratio).c_str(), ours_bytes / 1e6, peer_bytes / 1e6);
}

// ---------------------------------------------------------------- large scanned documents

// A 2000 x 1500 photo-like JPEG of its own for each seed: smooth shapes and noise, so that each
// page is as large as a camera's photo and no two pages hold the same image.
std::optional<std::string> scan_photo(unsigned seed) {
  constexpr unsigned kW = 2000, kH = 1500;
  std::vector<std::uint8_t> row(kW * 3);
  std::uint32_t s = seed * 2654435761u + 1;
  const float fx = 3.f + static_cast<float>(seed % 7), fy = 2.f + static_cast<float>(seed % 5);
  auto bytes = encode_jpeg_rows(kW, kH, 3, 92, JpegChroma::Halved, [&](std::uint32_t y) {
    const float v = static_cast<float>(y) / kH;
    for (unsigned x = 0; x < kW; ++x) {
      const float u = static_cast<float>(x) / kW;
      const float base[3] = {120 + 90 * std::sin(u * fx + static_cast<float>(seed)), 100 + 70 * std::cos(v * fy),
                             80 + 60 * std::sin((u + v) * (fx + fy))};
      for (unsigned c = 0; c < 3; ++c) {
        s = s * 1664525u + 1013904223u;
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

ProcessPeak process_peak(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%M"});
  const double t0 = now_s();
  auto r = run_process(argv);
  ProcessPeak p;
  p.wall = now_s() - t0;
  if (!r.ok() || !r->success()) return p;
  std::string err = r->err;
  while (!err.empty() && err.back() == '\n') err.pop_back();
  p.peak_mb = std::atof(err.substr(err.find_last_of('\n') + 1).c_str()) / 1024;
  p.ok = p.peak_mb > 0;
  return p;
}

// The one file a folder holds (the batch's output), or nothing.
fs::path only_file(const fs::path& dir) {
  std::error_code ec;
  fs::path found;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file()) found = e.path();
  return found;
}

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
  std::vector<fs::path> photos(static_cast<size_t>(counts.back()));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> makers;
  for (unsigned t = 0; t < std::max(1u, std::min(8u, std::thread::hardware_concurrency())); ++t)
    makers.emplace_back([&] {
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
        ours_bytes = file_length(only_file(out));
        fs::remove_all(out);
      };
      auto peers = [&] {
        const fs::path gs_out = root / "scan-gs.pdf", qpdf_out = root / "scan-qpdf.pdf";
        ProcessPeak g = process_peak({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
                                      "-dPDFSETTINGS=/ebook", "-sOutputFile=" + gs_out.string(), pdf.string()});
        ProcessPeak q = process_peak({"qpdf", "--optimize-images", pdf.string(), qpdf_out.string()});
        if (g.ok) gs_peak.push_back(g.peak_mb), gs_wall.push_back(g.wall), gs_bytes = file_length(gs_out);
        if (q.ok) qpdf_peak.push_back(q.peak_mb), qpdf_wall.push_back(q.wall), qpdf_bytes = file_length(qpdf_out);
        fs::remove(gs_out);
        fs::remove(qpdf_out);
      };
      if (r % 2 == 0) ours(), peers();
      else peers(), ours();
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
  if (peaks.size() == counts.size())
    std::printf("peak %d / %d photos %.2f (goal <= 1.3); %d photos %.0f MB (goal < 200)\n", counts.back(),
                counts.front(), peaks.back() / peaks.front(), counts.back(), peaks.back());
  fs::remove_all(dir);
}

// ---------------------------------------------------------------- the tool server's start

// `program --mcp-server` on two pipes, as an assistant starts it: HOME set to `home` and no DISPLAY.
// Closing its input on destruction ends it, and the destructor waits for it.
class ToolServer {
 public:
  ToolServer(const fs::path& program, const fs::path& home) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("HOME=", 0) == 0) continue;
      env_text.push_back(v);
    }
    env_text.push_back("HOME=" + home.string());
    std::vector<char*> envp;
    for (auto& v : env_text) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string prog = program.string(), flag = "--mcp-server";
    char* argv[] = {prog.data(), flag.data(), nullptr};
    started_ = posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, envp.data()) == 0;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ToolServer(const ToolServer&) = delete;
  ToolServer& operator=(const ToolServer&) = delete;
  ~ToolServer() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (started_) {
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }

  bool started() const { return started_; }
  std::string pid() const { return std::to_string(pid_); }

  bool send(const std::string& text) {
    return started_ && write(to_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  bool send_initialize() {
    return send(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
        "\n");
  }
  // The next line it writes within `seconds` (what came by then when no whole line did).
  std::string answer_line(double seconds) {
    char buf[65536];
    pollfd pfd{from_, POLLIN, 0};
    const double end = now_s() + seconds;
    while (started_ && pending_.find('\n') == std::string::npos && now_s() < end && poll(&pfd, 1, 1000) >= 0) {
      if (!(pfd.revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(from_, buf, sizeof buf);
      if (n <= 0) break;
      pending_.append(buf, static_cast<size_t>(n));
    }
    const auto nl = pending_.find('\n');
    std::string line = nl == std::string::npos ? pending_ : pending_.substr(0, nl);
    pending_.erase(0, nl == std::string::npos ? pending_.size() : nl + 1);
    return line;
  }

 private:
  pid_t pid_ = 0;
  bool started_ = false;
  int to_ = -1, from_ = -1;
  std::string pending_;
};

struct Start {
  double ms = 0;
  int libraries = 0;
  double rss_mb = 0;
  bool ok = false;
};

// Starts `program --mcp-server`, sends `initialize` and times the first answer line; then
// counts the shared objects it has mapped and its resident memory.
Start start_server(const fs::path& program, const fs::path& home) {
  Start s;
  const auto t0 = std::chrono::steady_clock::now();
  ToolServer server(program, home);
  if (!server.send_initialize()) return s;
  const std::string answer = server.answer_line(5);
  s.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  s.ok = answer.find("\"result\"") != std::string::npos;
  std::set<std::string> libs;
  std::ifstream maps("/proc/" + server.pid() + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) libs.insert(path);
  }
  s.libraries = static_cast<int>(libs.size());
  s.rss_mb = status_kib("VmRSS", server.pid()) / 1024.0;
  return s;
}

// One compress_media call in a fresh `program --mcp-server`, as a user's assistant makes it: the
// server's resident memory once it has answered initialize, and its peak after the call.
struct ServerPeak {
  std::uint64_t before_kib = 0, peak_kib = 0;
  std::string answer;
  bool ok = false;
};

ServerPeak server_peak(const fs::path& program, const fs::path& home, json arguments) {
  ServerPeak s;
  ToolServer server(program, home);
  if (!server.send_initialize() || server.answer_line(10).find("\"result\"") == std::string::npos) return s;
  s.before_kib = status_kib("VmRSS", server.pid());
  const json call = {{"jsonrpc", "2.0"},
                     {"id", 2},
                     {"method", "tools/call"},
                     {"params", {{"name", "compress_media"}, {"arguments", std::move(arguments)}}}};
  if (server.send(call.dump() + "\n")) {
    s.answer = server.answer_line(600);
    s.peak_kib = status_kib("VmHWM", server.pid());
    s.ok = s.answer.find("\"result\"") != std::string::npos && s.peak_kib > 0;
  }
  return s;
}

// The peak of one worker inside the tool server, per decoded image (width x height x 4).
void section_server_memory(const fs::path& program, const fs::path& photo24, const fs::path& root, int quality) {
  auto h = read_image_header_file(photo24);
  if (!h.ok()) return;
  std::printf("\n== server memory: %s --mcp-server, compress_media on %s, peak per decoded image (w x h x 4)\n",
              program.filename().c_str(), photo24.filename().c_str());
  const fs::path home = root / "home-memory";
  fs::create_directories(home);
  const double decoded = 4.0 * h->width * h->height;
  for (const auto& [format, goal] : {std::pair<std::string, double>{"jpeg", 1.1}, {"png", 1.1}, {"webp", 2.5}}) {
    std::vector<double> ratios;
    ServerPeak p;
    for (int r = 0; r < 3; ++r) {
      json args = file_options(format, quality);
      args["filePath"] = photo24.string();
      args["outputPath"] = (root / ("server-memory-" + format + "-" + std::to_string(r))).string();
      p = server_peak(program, home, args);
      if (!p.ok) break;
      ratios.push_back(static_cast<double>(p.peak_kib - std::min(p.peak_kib, p.before_kib)) * 1024.0 / decoded);
    }
    if (!p.ok) {
      std::printf("%-5s failed\n", format.c_str());
      continue;
    }
    std::printf("%-5s peak %.0f MB beside %.0f MB held before: %s x the decoded image (goal <= %.1f)\n", format.c_str(),
                (p.peak_kib - p.before_kib) / 1024.0, p.before_kib / 1024.0, spread(ratios).c_str(), goal);
  }
}

// A side x side JPEG made row by row (the whole picture is never held), and a one-page A4 PDF
// holding the same bytes as its image.
bool make_huge_jpeg_and_pdf(std::uint32_t side, const fs::path& jpeg, const fs::path& pdf_path) {
  std::vector<std::uint8_t> row(std::size_t{side} * 3);
  std::mt19937 rng(7);
  auto bytes = encode_jpeg_rows(side, side, 3, 85, JpegChroma::Halved, [&](std::uint32_t y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      const unsigned n = rng() & 7;
      row[x * 3] = static_cast<std::uint8_t>((x / 80 + n) & 255);
      row[x * 3 + 1] = static_cast<std::uint8_t>((y / 80 + n) & 255);
      row[x * 3 + 2] = static_cast<std::uint8_t>(((x + y) / 160) & 255);
    }
    return static_cast<const std::uint8_t*>(row.data());
  });
  if (!bytes.ok() || !atomic_write(jpeg, *bytes).ok()) return false;
  QPDF pdf;
  pdf.emptyPDF();
  QPDFPageDocumentHelper pages(pdf);
  const std::string s = std::to_string(side);
  QPDFObjectHandle stream = pdf.makeIndirectObject(QPDFObjectHandle::newStream(&pdf, *bytes));
  stream.replaceDict(QPDFObjectHandle::parse("<< /Type /XObject /Subtype /Image /Width " + s + " /Height " + s +
                                             " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode >>"));
  QPDFObjectHandle content =
      pdf.makeIndirectObject(QPDFObjectHandle::newStream(&pdf, "q 595 0 0 595 0 123 cm /Im0 Do Q\n"));
  QPDFObjectHandle page = pdf.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 595 842] /Resources << /XObject << >> >> >>"));
  page.getKey("/Resources").getKey("/XObject").replaceKey("/Im0", stream);
  page.replaceKey("/Contents", content);
  pages.addPage(QPDFPageObjectHelper(page), false);
  QPDFWriter writer(pdf, pdf_path.c_str());
  writer.setStaticID(true);
  writer.write();
  return true;
}

// The peak of the tool server on a 20000 x 20000 JPEG inside a PDF against the same JPEG as a
// plain file: whatever the engine does with the image (decode it, or keep its stream), the
// document should cost at most twice the plain file.
void section_pdf_image(const fs::path& program, const fs::path& root) {
  constexpr std::uint32_t kSide = 20000;
  const fs::path jpeg = root / "src" / "huge20000.jpg", pdf = root / "src" / "huge20000.pdf";
  std::printf("\n== pdf image: a %ux%u JPEG inside an A4 PDF against the same JPEG as a plain file, in %s\n", kSide,
              kSide, program.filename().c_str());
  if (!make_huge_jpeg_and_pdf(kSide, jpeg, pdf)) {
    std::printf("could not make the files\n");
    return;
  }
  const fs::path home = root / "home-pdf-image";
  fs::create_directories(home);
  auto peak_of = [&](const fs::path& file, const std::string& tag) {
    json args = {{"filePath", file.string()}, {"outputPath", (root / ("pdf-image-" + tag)).string()}};
    ServerPeak p = server_peak(program, home, args);
    std::string how = "failed";
    if (p.ok) {
      json reply = json::parse(p.answer, nullptr, false);
      try {
        json r = json::parse(reply["result"]["content"][0]["text"].get<std::string>());
        how = r.value("skipped", false) ? "kept as it is" : "re-encoded";
        if (r.contains("compressedFileSize"))
          how += ", " + std::to_string(r["compressedFileSize"].get<std::uint64_t>()) + " bytes";
      } catch (...) { how = "answered"; }
    }
    return std::make_pair(p, how);
  };
  auto [plain, plain_how] = peak_of(jpeg, "plain");
  auto [doc, doc_how] = peak_of(pdf, "pdf");
  const double plain_mb = (plain.peak_kib - std::min(plain.peak_kib, plain.before_kib)) / 1024.0;
  const double doc_mb = (doc.peak_kib - std::min(doc.peak_kib, doc.before_kib)) / 1024.0;
  std::printf("plain JPEG (%.1f MB): peak %.0f MB beside what the server held (%s)\n", file_length(jpeg) / 1e6,
              plain_mb, plain_how.c_str());
  std::printf("inside a PDF (%.1f MB): peak %.0f MB (%s); PDF / plain %.2f (goal <= 2)\n", file_length(pdf) / 1e6,
              doc_mb, doc_how.c_str(), plain_mb > 0 ? doc_mb / plain_mb : 0.0);
  fs::remove(jpeg);
  fs::remove(pdf);
}

void section_start(const fs::path& program, const fs::path& reference, const fs::path& root, int runs) {
  const int n = std::max(runs, 15);
  std::printf("\n== start: %s --mcp-server, the first answer to initialize, %d runs\n", program.c_str(), n);
  const fs::path home = root / "home-start";
  fs::create_directories(home);
  std::vector<double> ours, ref, ratio;
  Start last, ref_last;
  for (int r = 0; r < n; ++r) {
    auto one = [&] {
      last = start_server(program, home);
      if (last.ok) ours.push_back(last.ms);
    };
    auto other = [&] {
      if (reference.empty()) return;
      ref_last = start_server(reference, home);
      if (ref_last.ok) ref.push_back(ref_last.ms);
    };
    if (r % 2 == 0) one(), other();
    else other(), one();
    if (!reference.empty() && ours.size() == ref.size() && !ours.empty()) ratio.push_back(ours.back() / ref.back());
  }
  std::printf("this build: %s ms (goal <= 25), %d shared libraries, %.0f MB resident\n", spread(ours, "%.1f").c_str(),
              last.libraries, last.rss_mb);
  if (!reference.empty())
    std::printf("reference:  %s ms, %d shared libraries, %.0f MB resident; this/reference %s\n",
                spread(ref, "%.1f").c_str(), ref_last.libraries, ref_last.rss_mb, spread(ratio).c_str());
}

// ---------------------------------------------------------------- outputs against a reference build

// compress_media of `program`'s tool server on each file with its options; the paths it wrote.
std::vector<fs::path> reference_outputs(const fs::path& program, const std::vector<std::pair<fs::path, json>>& jobs,
                                        const fs::path& out, const fs::path& home) {
  std::string input;
  input +=
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
      "\n";
  for (size_t i = 0; i < jobs.size(); ++i) {
    json args = jobs[i].second;
    args["filePath"] = jobs[i].first.string();
    args["outputPath"] = (out / std::to_string(i)).string();
    input += json{{"jsonrpc", "2.0"},
                  {"id", i + 1},
                  {"method", "tools/call"},
                  {"params", {{"name", "compress_media"}, {"arguments", args}}}}
                 .dump() +
             "\n";
  }
  const fs::path request = out / "requests.jsonl";
  fs::create_directories(out);
  std::ofstream(request) << input;
  auto r = run_process({"sh", "-c",
                        "HOME=" + quoted(home.string()) + " DISPLAY= exec " + quoted(program.string()) +
                            " --mcp-server < " + quoted(request.string())});
  std::vector<fs::path> paths(jobs.size());
  if (!r.ok()) return paths;
  std::istringstream lines(r->out);
  std::string line;
  while (std::getline(lines, line)) {
    json reply = json::parse(line, nullptr, false);
    if (!reply.is_object() || !reply["id"].is_number_unsigned()) continue;
    const size_t id = reply["id"].get<size_t>();
    if (id == 0 || id > jobs.size()) continue;
    try {
      json result = json::parse(reply["result"]["content"][0]["text"].get<std::string>());
      paths[id - 1] = result.value("compressedFilePath", "");
    } catch (...) {}
  }
  return paths;
}

// The bytes as compared: a PDF's trailer /ID is made anew on every write (two runs of the same
// program differ in it), so its second half is left out.
std::string comparable(std::string bytes) {
  if (bytes.rfind("%PDF-", 0) != 0) return bytes;
  const auto id = bytes.rfind("/ID [<");
  if (id == std::string::npos) return bytes;
  const auto second = bytes.find("><", id), end = bytes.find(">]", id);
  if (second != std::string::npos && end != std::string::npos && second < end)
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(second + 2), bytes.begin() + static_cast<std::ptrdiff_t>(end),
              '0');
  return bytes;
}

void section_same(const fs::path& reference, const std::vector<Item>& items, const fs::path& photo24,
                  const fs::path& pdf, const fs::path& root, int quality) {
  std::printf("\n== same: outputs against %s\n", reference.c_str());
  std::vector<std::pair<fs::path, json>> jobs;
  for (const auto& it : items) jobs.push_back({it.path, file_options(it.format, quality)});
  if (!photo24.empty())
    for (const char* f : {"jpeg", "png", "webp"}) jobs.push_back({photo24, file_options(f, quality)});
  if (!pdf.empty()) jobs.push_back({pdf, json{{"outputMode", "folder"}}});
  const fs::path home = root / "home-same";
  fs::create_directories(home);
  auto ref = reference_outputs(reference, jobs, root / "same-ref", home);
  int compared = 0, identical = 0;
  std::vector<std::string> differing;
  for (size_t i = 0; i < jobs.size(); ++i) {
    auto ours =
        compress_file(jobs[i].first.string(), jobs[i].first.filename().string(),
                      (root / "same-ours" / std::to_string(i)).string(), read_compression_options(jobs[i].second));
    if (!ours.ok() || ref[i].empty()) {
      differing.push_back(jobs[i].first.filename().string() + " (no output)");
      continue;
    }
    ++compared;
    if (comparable(file_bytes(ours->compressed_file_path)) == comparable(file_bytes(ref[i]))) ++identical;
    else differing.push_back(jobs[i].first.filename().string() + " as " + jobs[i].second.value("outputFormat", "pdf"));
  }
  std::printf("byte-identical to the reference (a PDF's per-write /ID aside): %d of %zu outputs%s\n", identical,
              jobs.size(), differing.empty() ? "" : "; differing:");
  for (const auto& d : differing) std::printf("  %s\n", d.c_str());
  (void)compared;
}

// ---------------------------------------------------------------- target size

struct TargetRun {
  double wall = 0;
  int met = 0, marked = 0, files = 0;
};

TargetRun run_target(const std::vector<Item>& items, const fs::path& out, const std::string& format, int quality,
                     std::uint64_t target) {
  json opts = file_options(format, quality);
  if (target > 0) opts.update({{"targetSizeMode", true}, {"targetSizeMB", static_cast<double>(target) / (1 << 20)}});
  json files = json::array();
  for (const auto& it : items) files.push_back(json{{"path", it.path.string()}, {"name", it.path.filename().string()}});
  const unsigned pool = std::min(std::max(1u, std::thread::hardware_concurrency()), MAX_POOL_THREADS);
  const double t0 = now_s();
  auto r = compress_images(nullptr, files, out.string(), opts, quiet_hooks(pool));
  TargetRun run;
  run.wall = now_s() - t0;
  if (!r.ok()) return run;
  for (const auto& res : (*r)["results"]) {
    if (!res.value("success", false)) continue;
    ++run.files;
    if (target > 0 && res.value("compressedFileSize", ~std::uint64_t{0}) <= target) ++run.met;
    if (res.value("targetSizeMissed", false)) ++run.marked;
  }
  return run;
}

void section_target(const std::vector<Item>& real, const fs::path& root, int runs, int quality) {
  std::printf("\n== target: %zu real photos at quality %d with a target size, against the plain encode, %d pairs\n",
              real.size(), quality, runs);
  if (real.empty()) return;
  int k = 0;
  for (const char* format : {"jpeg", "webp", "png"}) {
    for (std::uint64_t target : {std::uint64_t{200} << 10, std::uint64_t{50} << 10}) {
      std::vector<double> ratio, with, plain;
      TargetRun last;
      paired(
          runs,
          [&](int) {
            last = run_target(real, root / ("target-" + std::to_string(k++)), format, quality, target);
            with.push_back(last.wall);
          },
          [&](int) {
            plain.push_back(run_target(real, root / ("target-" + std::to_string(k++)), format, quality, 0).wall);
          });
      for (size_t r = 0; r < with.size(); ++r) ratio.push_back(with[r] / plain[r]);
      std::printf(
          "%-4s %3llu KB: %d of %d meet it, %d answers say over it (of %d over); wall s %.2f vs plain %.2f, "
          "ratio %s\n",
          format, static_cast<unsigned long long>(target >> 10), last.met, last.files, last.marked,
          last.files - last.met, median(with), median(plain), spread(ratio, "%.2f").c_str());
    }
  }
}

bool wanted(const std::set<std::string>& only, const char* section) { return only.empty() || only.count(section); }

}  // namespace

int main(int argc, char** argv) {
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
