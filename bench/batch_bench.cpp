// Compresses a generated corpus (photos, screenshots, transparent PNGs, plus the
// images of any folders named on the command line) through compress_images with
// pools of 1, 2 and the machine's cores, and the same files with the peer
// command-line encoders at the same settings, run with the same process count.
// Prints files per second and CPU seconds per megapixel for both, and the ratio.
//
//   batch_bench [--quality Q] [--photos N] [FOLDER...]
#include <png.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commands/compression/compress_images.h"
#include "core/fs.h"
#include "core/subprocess.h"
#include "engine/codecs/codecs.h"

using namespace qv;

namespace {

struct Item {
  fs::path path;
  std::string peer;    // "cjpeg", "cwebp" or "pngquant"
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

bool write_png(const fs::path& path, const Pixels& p) {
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
  png_set_IHDR(png, info, p.w, p.h, 8, p.ch == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (unsigned y = 0; y < p.h; ++y) png_write_row(png, &p.data[static_cast<size_t>(y) * p.w * p.ch]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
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

double cpu_seconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Run {
  double wall = 0, cpu = 0;
  size_t ok = 0;
};

Run run_ours(const std::vector<Item>& items, const fs::path& out, unsigned pool, int quality) {
  json files = json::array();
  for (const auto& it : items)
    files.push_back(json{{"path", it.path.string()},
                         {"name", it.path.filename().string()},
                         {"overrides", {{"outputFormat", it.format}}}});
  json opts = {{"quality", quality}, {"outputMode", "folder"}, {"onlyIfSmaller", false}};
  BatchHooks hooks = default_batch_hooks();
  hooks.hardware_threads = pool;
  hooks.append_history = [](json) {};
  hooks.start_upload = [] {};
  double c0 = cpu_seconds(RUSAGE_SELF);
  auto t0 = std::chrono::steady_clock::now();
  auto r = compress_images(nullptr, files, out.string(), opts, hooks);
  Run run;
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  run.cpu = cpu_seconds(RUSAGE_SELF) - c0;
  if (r.ok()) run.ok = (*r)["successfulCompressionsCount"].get<size_t>();
  return run;
}

std::vector<std::string> peer_argv(const Item& it, const fs::path& out, int q) {
  std::string stem = it.path.stem().string();
  if (it.peer == "cjpeg")
    return {"cjpeg",         "-quality",  std::to_string(q), "-sample",
            "1x1",           "-baseline", "-outfile",        (out / (stem + ".jpg")).string(),
            it.path.string()};
  if (it.peer == "cwebp")
    return {"cwebp", "-quiet", "-q", std::to_string(q), it.path.string(), "-o", (out / (stem + ".webp")).string()};
  return {"pngquant",
          "--speed",
          "10",
          "--quality=" + std::to_string(std::max(q - 25, 1)) + "-" + std::to_string(q),
          "--force",
          "--output",
          (out / (stem + ".png")).string(),
          it.path.string()};
}

Run run_peers(const std::vector<Item>& items, const fs::path& out, unsigned procs, int quality) {
  std::atomic<size_t> next{0}, ok{0};
  double c0 = cpu_seconds(RUSAGE_CHILDREN);
  auto t0 = std::chrono::steady_clock::now();
  // The same share of the cores for pngquant's OpenMP threads as our pool gives each worker.
  ProcessOptions po;
  po.extra_env = {"OMP_NUM_THREADS=" +
                  std::to_string(std::max(1u, std::max(1u, std::thread::hardware_concurrency()) / procs))};
  std::vector<std::thread> ts;
  for (unsigned t = 0; t < procs; ++t)
    ts.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < items.size();) {
        auto r = run_process(peer_argv(items[i], out, quality), po);
        if (r.ok() && (r->exit_code == 0 || r->exit_code == 99)) ++ok;
      }
    });
  for (auto& t : ts) t.join();
  Run run;
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  run.cpu = cpu_seconds(RUSAGE_CHILDREN) - c0;
  run.ok = ok;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int quality = 75;
  int photos = 8;
  std::vector<fs::path> folders;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quality" && i + 1 < argc) quality = std::atoi(argv[++i]);
    else if (a == "--photos" && i + 1 < argc) photos = std::atoi(argv[++i]);
    else folders.emplace_back(a);
  }
  for (const char* tool : {"cjpeg", "cwebp", "pngquant"}) {
    auto r = run_process({"sh", "-c", std::string("command -v ") + tool});
    if (!r.ok() || r->exit_code != 0) {
      std::fprintf(stderr, "[Quorvane] %s is missing (Debian packages libjpeg-turbo-progs, webp, pngquant)\n", tool);
      return 1;
    }
  }
  char tmpl[] = "/tmp/qv-batch-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  fs::path root(tmpl);
  setenv("HOME", root.c_str(), 1);  // nothing reaches the user's history
  fs::path src = root / "src";
  fs::create_directories(src);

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
  for (const auto& f : folders) {
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(f, ec)) {
      std::string ext = lower_extension(e.path());
      Item it{e.path(), "", "", 0};
      if (ext == "png") it.peer = "pngquant", it.format = "png";
      else if (ext == "jpg" || ext == "jpeg") it.peer = "cwebp", it.format = "webp";
      else continue;
      auto h = read_image_header_file(e.path());
      if (!h.ok()) continue;
      it.megapixels = h->width * static_cast<double>(h->height) / 1e6;
      items.push_back(it);
    }
  }
  double mp = 0;
  for (auto& it : items) mp += it.megapixels;
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<unsigned> pools = {1, 2};
  if (cores > 2) pools.push_back(std::min(cores, MAX_POOL_THREADS));
  std::printf("corpus: %zu files, %.1f megapixels, quality %d\n", items.size(), mp, quality);
  std::printf("%-5s %-8s %10s %12s %14s\n", "procs", "who", "files/s", "cpu s/MP", "wall s");
  for (unsigned p : pools) {
    fs::path o1 = root / ("ours-" + std::to_string(p)), o2 = root / ("peer-" + std::to_string(p));
    fs::create_directories(o2);
    Run ours = run_ours(items, o1, p, quality);
    Run peer = run_peers(items, o2, p, quality);
    std::printf("%-5u %-8s %10.2f %12.4f %14.3f  (%zu ok)\n", p, "ours", items.size() / ours.wall, ours.cpu / mp,
                ours.wall, ours.ok);
    std::printf("%-5u %-8s %10.2f %12.4f %14.3f  (%zu ok)\n", p, "peers", items.size() / peer.wall, peer.cpu / mp,
                peer.wall, peer.ok);
    std::printf("%-5u ratio    cpu ours/peers %.3f, wall ours/peers %.3f\n", p, ours.cpu / peer.cpu,
                ours.wall / peer.wall);
  }
  if (std::getenv("QV_BENCH_KEEP")) {
    std::printf("kept %s\n", root.c_str());
    return 0;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
