// What the sections share: measuring, the corpus, ours and the peers, the large photos.
#include "common.h"

namespace batch_bench {
namespace {

// Adds user and system time, with the microsecond fields scaled to seconds. The struct starts
// zeroed, so a failed getrusage reads as 0.
double rusage_cpu(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// ---------------------------------------------------------------- measuring

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Covers all threads of this process, so the batch's worker threads count, but not the processes
// it starts.
double self_cpu() { return rusage_cpu(RUSAGE_SELF); }

// The kernel adds a child's time here only once it has ended and been waited for, so a difference
// between two readings is complete only after that.
double children_cpu() { return rusage_cpu(RUSAGE_CHILDREN); }

// Takes a copy, so sorting leaves the caller's run order alone. An even count averages the middle
// two: 1, 2, 3, 10 gives 2.5.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// fmt is applied to each of the three numbers and must hold exactly one conversion for a double.
// With "%.2f", the values 1, 1.2 and 1.1 give "1.10 (1.00..1.20)".
std::string spread(const std::vector<double>& v, const char* fmt) {
  if (v.empty()) return "-";
  char a[32], b[32], c[32];
  std::snprintf(a, sizeof a, fmt, median(v));
  std::snprintf(b, sizeof b, fmt, *std::min_element(v.begin(), v.end()));
  std::snprintf(c, sizeof c, fmt, *std::max_element(v.begin(), v.end()));
  return std::string(a) + " (" + b + ".." + c + ")";
}

// A kB figure of /proc/<pid>/status ("VmRSS", "VmHWM").
std::uint64_t status_kib(const std::string& key, const std::string& pid) {
  // A process that is gone leaves the stream unopened, the loop finds no line, and the result is
  // 0, the same as for a missing key.
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  return 0;
}

// A failed read looks like an empty file, so a caller comparing outputs must first rule out the
// ones that were not written.
std::string file_bytes(const fs::path& p) { return read_file(p).value_or(std::string()); }

// The error_code form makes a missing file count as 0 bytes instead of throwing in the middle of a
// section.
std::uint64_t file_length(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Success here does not prove that an output exists, because 99 passes too; run_peers therefore
// also checks for the file.
bool run_ok(const std::vector<std::string>& argv, const ProcessOptions& po) {
  auto r = run_process(argv, po);
  return r.ok() && (r->exit_code == 0 || r->exit_code == 99);  // pngquant: 99 = quality not reached
}

// Inside single quotes the shell takes everything literally except the quote itself, which is
// closed, escaped and reopened: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// ---------------------------------------------------------------- the corpus

Pixels photo(unsigned w, unsigned h, unsigned seed) {
  Pixels p{w, h, 3, std::vector<std::uint8_t>(static_cast<size_t>(w) * h * 3)};
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.f, 6.f);
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      float fx = static_cast<float>(x) / w, fy = static_cast<float>(y) / h;
      // Waves over the relative position keep the picture alike at any size. The first channel
      // runs from 20 to 220 and the third from 0 to 120, so the noise can leave the byte range and
      // has to be clamped before the cast.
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
    // The right and bottom edges are cut to the image, which keeps the fill loops within the
    // buffer: at w 1280, x0 1200 plus a width of 340 ends at 1280.
    unsigned x1 = std::min<unsigned>(w, x0 + 40 + static_cast<unsigned>(rng() % 400));
    unsigned y1 = std::min<unsigned>(h, y0 + 10 + static_cast<unsigned>(rng() % 200));
    std::uint8_t col[3] = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                           static_cast<std::uint8_t>(rng())};
    for (unsigned y = y0; y < y1; ++y)
      for (unsigned x = x0; x < x1; ++x)
        for (unsigned c = 0; c < 3; ++c) p.data[(static_cast<size_t>(y) * w + x) * 3 + c] = col[c];
  }
  // Each line is a single pixel row, at 5, 19, 33 and so on, with about a quarter of its pixels
  // dark. The bound y + 6 < h keeps row y + 5 inside; w must be at least 20, since w - 20 is
  // unsigned.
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
      // Distance from the centre in units of the shorter half side. Alpha stays full up to 0.3,
      // then falls evenly to nothing at 1.3, so the file has many partly transparent pixels; at
      // 0.8 it is about half.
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
  // libpng reports an error by jumping back to this point, so any failure in the calls below ends
  // here, where the struct and the file are released.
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
  // Rows are asked for once each, from the top, and the pointer need only hold w * ch bytes until
  // the next request, so a callback may reuse one buffer for a very tall image.
  for (unsigned y = 0; y < h; ++y) png_write_row(png, row(y));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Closing flushes the last buffered bytes, so a full disk may show up only here.
  return std::fclose(f) == 0;
}

bool write_png(const fs::path& path, const Pixels& p) {
  return write_png_rows(path, p.w, p.h, p.ch, -1,
                        [&](unsigned y) { return &p.data[static_cast<size_t>(y) * p.w * p.ch]; });
}

bool write_bmp(const fs::path& path, const Pixels& p) {  // 24-bit, bottom-up
  // BMP rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes and are stored in 16.
  unsigned row = (p.w * 3 + 3) & ~3u;
  // The 54 bytes are the 14-byte file header and the 40-byte info header. Fields not set below
  // stay zero, which for the compression field means plain pixels.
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
      // File row 0 is the image's last row, hence p.h - 1 - y, and BMP stores blue first, hence
      // the swapped order. The source must have 3 channels.
      const std::uint8_t* s = &p.data[(static_cast<size_t>(p.h - 1 - y) * p.w + x) * 3];
      size_t d = 54 + static_cast<size_t>(y) * row + x * 3;
      out[d] = static_cast<char>(s[2]);
      out[d + 1] = static_cast<char>(s[1]);
      out[d + 2] = static_cast<char>(s[0]);
    }
  std::ofstream(path, std::ios::binary) << out;
  return true;
}

// Each step adds four files, one BMP and three PNGs, so photos = 3 gives 12 items. The stills take
// seeds from 100 up, apart from the BMP photos' seeds as long as photos is at most 100.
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
    // A folder that cannot be opened gives an empty iteration rather than an exception.
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(f, ec)) {
      std::string ext = lower_extension(e.path());
      if (e.is_regular_file() && (ext == "png" || ext == "jpg" || ext == "jpeg")) paths.push_back(e.path());
    }
  }
  // Directory order is unspecified, and the JPEGs alternate by position below, so without sorting
  // a file could change its format from one run to the next.
  std::sort(paths.begin(), paths.end());
  std::vector<Item> items;
  int jpegs = 0;
  for (const auto& p : paths) {
    auto h = read_image_header_file(p);
    // Skipped before the JPEG counter moves, so an unreadable file does not disturb the
    // alternation.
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

// Keeps the default hooks except for the thread count and two that become no-ops, so batches run
// with them append no history and start no upload through these hooks.
BatchHooks quiet_hooks(unsigned hardware_threads) {
  BatchHooks hooks = default_batch_hooks();
  hooks.hardware_threads = hardware_threads;
  hooks.append_history = [](json) {};
  hooks.start_upload = [] {};
  return hooks;
}

// `pool` worker threads (the batch's quantiser threads follow from it).
Run run_ours(const std::vector<Item>& items, const fs::path& out, unsigned pool, int quality) {
  json opts = {{"quality", quality}, {"outputMode", "folder"}, {"onlyIfSmaller", false}};
  const double c0 = self_cpu(), t0 = now_s();
  auto r = compress_images(nullptr, batch_files(items), out.string(), opts, quiet_hooks(pool));
  Run run;
  run.wall = now_s() - t0;
  run.cpu = self_cpu() - c0;
  // Sized before the early return, so callers can index both by item even when the whole batch
  // failed.
  run.outputs.assign(items.size(), {});
  run.encoded.assign(items.size(), false);
  if (!r.ok()) return run;
  const auto& results = (*r)["results"];
  // Results are matched to items by position. A failed one keeps its empty path and adds no bytes,
  // and a missing "skipped" field counts as not encoded.
  for (size_t i = 0; i < results.size() && i < items.size(); ++i) {
    const auto& res = results[i];
    if (!res.value("success", false)) continue;
    run.outputs[i] = res.value("compressedFilePath", "");
    run.encoded[i] = !res.value("skipped", true);
    run.bytes += res.value("compressedFileSize", std::uint64_t{0});
  }
  return run;
}

// Only the djpeg pipe needs a shell, so only its paths are quoted; the others go as plain
// arguments. pngquant gets a range reaching 25 below the quality but never under 1: 80 gives
// 55-80, 20 gives 1-20.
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
      // fetch_add hands each index to one thread, so every outputs slot has a single writer and
      // needs no lock. A thread that finishes early takes the next file, which keeps procs peers
      // going until the list runs out.
      for (size_t i; (i = next.fetch_add(1)) < items.size();) {
        const fs::path dest = out / (std::to_string(i) + peer_extension(items[i]));
        if (run_ok(peer_argv(items[i], dest, quality), po) && fs::exists(dest)) run.outputs[i] = dest;
      }
    });
  // Joining comes before the clocks are read, so the last peers are included and outputs is no
  // longer being written.
  for (auto& t : ts) t.join();
  run.wall = now_s() - t0;
  run.cpu = children_cpu() - c0;
  for (size_t i = 0; i < items.size(); ++i)  // a peer that kept nothing leaves the source as it is
    run.bytes += run.outputs[i].empty() ? file_length(items[i].path) : file_length(run.outputs[i]);
  return run;
}

// The files of a set for 8 workers with no dominant one: a file of more than twice the median
// megapixels and more than a sixteenth of the set is left out, so that the ideal is the set's
// share of each worker and not one file's time.
std::vector<Item> without_dominant(const std::vector<Item>& items, std::vector<std::string>* dropped) {
  std::vector<double> mp;
  double total = 0;
  for (const auto& it : items) mp.push_back(it.megapixels), total += it.megapixels;
  // A file must exceed both bounds to go. Among 40 files of 2 MP, one of 4.5 MP is over twice the
  // median but stays, as a sixteenth of the 84.5 MP total is about 5.3.
  const double limit = std::max(2 * median(mp), total / 16);
  std::vector<Item> kept;
  for (const auto& it : items) {
    if (it.megapixels <= limit) kept.push_back(it);
    else if (dropped) dropped->push_back(it.path.filename().string());
  }
  return kept;
}

// ---------------------------------------------------------------- large photos made from a real one

// A photo of w x h from the largest real JPEG, encoded at the highest quality whose file stays
// within `max_bytes`.
bool make_large_photo(const fs::path& source, std::uint32_t w, std::uint32_t h, std::uint64_t max_bytes,
                      const fs::path& dest) {
  // Declared outside the block so that the full-size decoded source is freed before the encoding
  // tries begin.
  DecodedImage big;
  {
    auto src = decode_image_file(source);
    if (!src.ok()) return false;
    big = resize_image(*src, w, h);
  }
  // Tries 96, 92 and so on down to 60 and writes the first result that fits. If even 60 is too
  // large, nothing is written and the caller gets false.
  for (int q = 96; q >= 60; q -= 4) {
    auto bytes = encode_image_bytes(big, ImageFormat::JPEG, static_cast<std::uint8_t>(q));
    if (!bytes.ok()) return false;
    if (bytes->size() <= max_bytes) return atomic_write(dest, *bytes).ok();
  }
  return false;
}

// Picks by peer and not by extension: in a list from folder_items these two peers mark the JPEG
// sources. The first of equally large files wins, and a list without any gives an empty path.
fs::path largest_jpeg(const std::vector<Item>& items) {
  fs::path best;
  double mp = 0;
  for (const auto& it : items)
    if ((it.peer == "djpeg|cjpeg" || it.peer == "cwebp") && it.megapixels > mp) best = it.path, mp = it.megapixels;
  return best;
}

// The settings of run_ours with the output format put in the same object, instead of in each
// file's overrides.
json file_options(const std::string& format, int quality) {
  return json{{"outputFormat", format}, {"quality", quality}, {"outputMode", "folder"}, {"onlyIfSmaller", false}};
}

}  // namespace batch_bench
