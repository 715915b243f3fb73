#pragma once
// What the batch bench's sections share: measuring, the corpus, ours and the peers on it, the large
// photos made from a real one, and each section's entry point (main.cpp runs them).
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

namespace batch_bench {

using qv::bench::BusyLoad;

// Counted by the stand-ins for libpng's, libimagequant's and libjpeg's entry points (counters.cpp).
extern std::atomic<int> png_writers, quantisations, jpeg_encodes, jpeg_decodes;

// ---------------------------------------------------------------- measuring

double now_s();
double self_cpu();
double children_cpu();
double median(std::vector<double> v);
// "median (min..max)"
std::string spread(const std::vector<double>& v, const char* fmt = "%.3f");
std::uint64_t status_kib(const std::string& key, const std::string& pid = "self");
std::string file_bytes(const fs::path& p);
std::uint64_t file_length(const fs::path& p);
bool run_ok(const std::vector<std::string>& argv, const ProcessOptions& po = {});
std::string quoted(const std::string& s);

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

Pixels photo(unsigned w, unsigned h, unsigned seed);
Pixels screenshot(unsigned w, unsigned h, unsigned seed);
Pixels transparent(unsigned w, unsigned h, unsigned seed);
bool write_png_rows(const fs::path& path, unsigned w, unsigned h, unsigned ch, int level,
                    const std::function<const png_byte*(unsigned)>& row);
bool write_png(const fs::path& path, const Pixels& p);
bool write_bmp(const fs::path& path, const Pixels& p);
std::vector<Item> generated_items(const fs::path& src, int photos);
std::vector<Item> folder_items(const std::vector<fs::path>& folders);

// ---------------------------------------------------------------- ours and the peers

json batch_files(const std::vector<Item>& items);
BatchHooks quiet_hooks(unsigned hardware_threads);

struct Run {
  double wall = 0, cpu = 0;
  std::vector<fs::path> outputs;  // by item; empty where nothing was written for it
  std::vector<bool> encoded;      // ours: the file holds our encoding (not the source kept as it is)
  std::uint64_t bytes = 0;
};

Run run_ours(const std::vector<Item>& items, const fs::path& out, unsigned pool, int quality);
std::vector<std::string> peer_argv(const Item& it, const fs::path& dest, int q);
std::string peer_extension(const Item& it);
Run run_peers(const std::vector<Item>& items, const fs::path& out, unsigned procs, int quality);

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

std::vector<Item> without_dominant(const std::vector<Item>& items, std::vector<std::string>* dropped);

// ---------------------------------------------------------------- large photos made from a real one

bool make_large_photo(const fs::path& source, std::uint32_t w, std::uint32_t h, std::uint64_t max_bytes,
                      const fs::path& dest);
fs::path largest_jpeg(const std::vector<Item>& items);
json file_options(const std::string& format, int quality);

// ---------------------------------------------------------------- the sections, a file each

void section_corpus(const std::vector<Item>& items, const fs::path& root, int runs, int quality);
void section_png8(const std::vector<Item>& items, const fs::path& root, int runs, int quality);
void section_jpeg24(const fs::path& photo24, const fs::path& root, int runs, int quality);
void section_memory(const fs::path& self, const fs::path& photo24, const fs::path& root, int quality);
void section_png200(const fs::path& self, const fs::path& root, int quality);
void section_eight96(const fs::path& self, const fs::path& photo96, const fs::path& root);
void section_png96(const fs::path& photo96, const fs::path& root, int quality);
void section_jpeg96(const fs::path& photo96, const fs::path& root, int runs, int quality);
void section_costs(const std::vector<Item>& items, int quality);
void section_tail(const std::vector<Item>& pool_items, const fs::path& root, int runs, int quality);
void section_busy(const std::vector<Item>& mixed, const fs::path& root, int runs, int quality);
void section_busy_photos(const std::vector<Item>& real, const fs::path& root, int runs, int quality);
void section_small_files(const fs::path& root, int runs, int quality, std::size_t count);
void section_png_small(const fs::path& root, int runs, int quality, std::size_t count);
void section_small(const fs::path& root, int runs, int quality);
void section_pdf(const fs::path& pdf, const fs::path& root, int runs);
void section_pdf_scan(const fs::path& self, const fs::path& root, int runs);
void section_server_memory(const fs::path& program, const fs::path& photo24, const fs::path& root, int quality);
void section_pdf_image(const fs::path& program, const fs::path& root);
void section_start(const fs::path& program, const fs::path& reference, const fs::path& root, int runs);
void section_same(const fs::path& reference, const std::vector<Item>& items, const fs::path& photo24,
                  const fs::path& pdf, const fs::path& root, int quality);
void section_target(const std::vector<Item>& real, const fs::path& root, int runs, int quality);

// The PDF of the pdf section, of photos on A4 pages (pdf.cpp).
bool make_pdf(const std::vector<fs::path>& photos, const fs::path& dest);

// The sections' child processes: this program started again with --child-peak (memory),
// --child-png200 (png200) or --child-batch (eight96).
int child_peak_main(int argc, char** argv);
int child_png200_main(int argc, char** argv);
int child_batch_main(int argc, char** argv);

}  // namespace batch_bench
