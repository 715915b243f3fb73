// A folder watcher on a temporary folder against the engine it calls.
//
// Single files: each file is written and closed in the watched folder, one at a
// time; the time from its close to its output being in place, less the wait for a
// stable size (close to the "compressing" event), is set against the same file
// through compress_file and through a one-file compress_images.
//
// A burst: the files are copied into the watched folder at once; the time until
// the last output is set against the same files in one compress_images batch
// (whose pool has the watchers' number of engine slots), run before and after.
// HOME is a temporary folder below $TMPDIR (or /tmp): the history file and the
// watcher file are written there, as they are for a user.
//
//   watch_bench [--files N] [--size PIXELS] [--singles N] [--rounds N]
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commands/compression/compress_images.h"
#include "commands/folder_watcher/process_watched_file.h"
#include "commands/folder_watcher/watcher_commands.h"
#include "commands/folder_watcher/watcher_lifecycle.h"
#include "core/fs.h"
#include "engine/codecs/codecs.h"
#include "engine/pipeline/compress_file.h"

using namespace qv;

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Records when each file was announced and when it was done.
class BenchApp : public AppHandle {
 public:
  void emit(const std::string& event, const json& payload) override {
    if (event != "folder-watcher-event") return;
    const std::string type = payload.value("type", ""), file = payload.value("file", "");
    std::lock_guard<std::mutex> l(mu_);
    if (type == "compressing") compressing_[file] = Clock::now();
    if (type == "done" || type == "error") {
      done_[file] = Clock::now();
      if (type == "error") ++errors_;
      cv_.notify_all();
    }
  }
  bool wait_done(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return done_.size() >= count; });
  }
  Clock::time_point compressing(const std::string& f) {
    std::lock_guard<std::mutex> l(mu_);
    return compressing_.at(f);
  }
  Clock::time_point done(const std::string& f) {
    std::lock_guard<std::mutex> l(mu_);
    return done_.at(f);
  }
  Clock::time_point last_done() {
    std::lock_guard<std::mutex> l(mu_);
    Clock::time_point t{};
    for (auto& [f, d] : done_) t = std::max(t, d);
    return t;
  }
  Clock::time_point first_compressing() {
    std::lock_guard<std::mutex> l(mu_);
    Clock::time_point t = Clock::time_point::max();
    for (auto& [f, c] : compressing_) t = std::min(t, c);
    return t;
  }
  int errors() {
    std::lock_guard<std::mutex> l(mu_);
    return errors_;
  }
  void reset() {
    std::lock_guard<std::mutex> l(mu_);
    compressing_.clear();
    done_.clear();
    errors_ = 0;
  }

  std::shared_ptr<AppWindow> window(const std::string&) override { return nullptr; }
  std::optional<MonitorInfo> primary_monitor() override { return std::nullopt; }
  Result<RgbaImage8> clipboard_read_image() override { return make_error("none"); }
  Status clipboard_write_image(RgbaImage8) override { return make_error("none"); }
  Status notify(const std::string&, const std::string&) override { return {}; }
  std::vector<std::string> run_dialog(const DialogRequest&) override { return {}; }
  Status register_shortcut(const std::string&) override { return {}; }
  Status unregister_shortcuts() override { return {}; }
  Status open_with_default(const std::string&) override { return {}; }
  void quit(int) override {}
  void restart() override {}

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> compressing_, done_;
  int errors_ = 0;
};

// A photo-like picture: smooth colour fields with sensor noise, as a quality-92 JPEG.
std::string photo_jpeg(unsigned side, unsigned seed) {
  DecodedImage img;
  img.width = side;
  img.height = side * 3 / 4;
  img.color = ColorType::RGB8;
  img.data.resize(std::size_t(img.width) * img.height * 3);
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.f, 6.f);
  for (unsigned y = 0; y < img.height; ++y)
    for (unsigned x = 0; x < img.width; ++x) {
      const float fx = float(x) / img.width, fy = float(y) / img.height;
      const float base[3] = {120 + 100 * std::sin(fx * 6.3f + float(seed)), 90 + 80 * std::cos(fy * 4.1f),
                             60 + 60 * std::sin((fx + fy) * 9.f)};
      for (unsigned c = 0; c < 3; ++c)
        img.data[(std::size_t(y) * img.width + x) * 3 + c] =
            static_cast<std::uint8_t>(std::clamp(base[c] + noise(rng), 0.f, 255.f));
    }
  auto bytes = encode_image_bytes(img, ImageFormat::JPEG, 92);
  if (!bytes.ok()) {
    std::fprintf(stderr, "could not make the corpus: %s\n", bytes.error().c_str());
    std::exit(1);
  }
  return *bytes;
}

void write_closed(const fs::path& p, const std::string& bytes) {
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::exit(1);
  std::fclose(f);
}

// CPU seconds of the whole process so far.
double cpu_seconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

fs::path fresh_folder(const fs::path& base, const std::string& name) {
  fs::path p = base / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

double batch_seconds(const std::vector<fs::path>& files, const fs::path& out, double* cpu = nullptr) {
  json list = json::array();
  for (const auto& f : files) list.push_back(json{{"path", f.string()}, {"name", f.filename().string()}});
  const auto t0 = Clock::now();
  const double c0 = cpu_seconds();
  auto r = compress_images(nullptr, list, out.string(), default_watch_compression_settings());
  const double s = ms_between(t0, Clock::now()) / 1000.0;
  if (cpu) *cpu = cpu_seconds() - c0;
  if (!r.ok() || (*r)["successfulCompressionsCount"] != files.size()) {
    std::fprintf(stderr, "the batch failed\n");
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int burst = 300, singles = 10, rounds = 3;
  unsigned side = 1600;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--files")) burst = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--size")) side = unsigned(std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--singles")) singles = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string tmpl = (temp_dir() / "qv-watch-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path base(tmpl);
  setenv("HOME", base.c_str(), 1);  // the history and the watcher file go here
  BenchApp app;
  // Times the engine call the watcher makes, to tell the watcher's own share.
  std::mutex calls_mu;
  std::vector<double> engine_calls;
  auto real = watch_wiring().compress_image;
  watch_wiring().compress_image = [&, real](AppHandle* a, const FileEntry& file, const std::string& folder,
                                            const BatchOptions& settings, WatchEngineCall& call) {
    const auto t = Clock::now();
    auto r = real(a, file, folder, settings, call);
    std::lock_guard<std::mutex> l(calls_mu);
    engine_calls.push_back(ms_between(t, Clock::now()));
    return r;
  };
  std::printf("watch_bench: %u x %u photos, %u engine slots\n", side, side * 3 / 4, watch_engine_slots());

  // ---- single files
  const fs::path single_in = fresh_folder(base, "single"), single_ref = fresh_folder(base, "single-ref");
  start_folder_watch(&app, json{{"id", "single"}, {"folderPath", single_in.string()}});
  std::vector<double> after_settle, settle, file_engine, batch_engine;
  for (int i = 0; i < singles; ++i) {
    // A char first: GCC 12 at -O3 warns falsely of the insert behind "f" + std::to_string(i).
    const std::string name = 's' + std::to_string(i) + ".jpg", bytes = photo_jpeg(side, 100 + unsigned(i));
    // The engine's own time for this file, first alone, then as a one-file batch.
    const fs::path ref = single_ref / name;
    write_closed(ref, bytes);
    auto t0 = Clock::now();
    auto direct = compress_file(ref.string(), name, (single_ref / "a").string(),
                                read_compression_options(default_watch_compression_settings()));
    file_engine.push_back(ms_between(t0, Clock::now()));
    if (!direct.ok()) return 1;
    t0 = Clock::now();
    (void)batch_seconds({ref}, single_ref / "b");
    batch_engine.push_back(ms_between(t0, Clock::now()));

    app.reset();
    write_closed(single_in / name, bytes);
    const auto closed = Clock::now();
    if (!app.wait_done(1, std::chrono::seconds(120))) return 1;
    settle.push_back(ms_between(closed, app.compressing(name)));
    after_settle.push_back(ms_between(app.compressing(name), app.done(name)));
  }
  stop_folder_watch("single");
  const double over_file = median(after_settle) - median(file_engine);
  const double over_batch = median(after_settle) - median(batch_engine);
  std::printf("single files (median of %d):\n", singles);
  std::printf("  close -> compressing (settle wait)  %8.1f ms\n", median(settle));
  std::printf("  compressing -> done                 %8.1f ms\n", median(after_settle));
  std::printf("  compress_file alone                 %8.1f ms   watcher adds %+.1f ms (goal <= 100)\n",
              median(file_engine), over_file);
  std::printf("  compress_images, one file           %8.1f ms   watcher adds %+.1f ms\n", median(batch_engine),
              over_batch);
  {
    std::lock_guard<std::mutex> l(calls_mu);
    std::printf("  of which the watcher's engine call  %8.1f ms\n", median(engine_calls));
  }

  // ---- a burst of files
  const fs::path staging = fresh_folder(base, "staging");
  std::vector<fs::path> staged;
  for (int i = 0; i < burst; ++i) {
    staged.push_back(staging / ('b' + std::to_string(i) + ".jpg"));
    write_closed(staged.back(), photo_jpeg(side, 1000 + unsigned(i)));
  }
  // Batch, watcher, batch, watcher, ..., batch: each watcher run is set against the
  // batches on either side of it, so a machine whose load drifts shows in both.
  struct Run {
    double seconds, cpu;
  };
  std::vector<Run> batches;
  std::vector<double> ratio, ratio_after_settle, cpu_ratio;
  auto run_batch = [&](int k) {
    double cpu = 0;
    const double s = batch_seconds(staged, fresh_folder(base, "batch-out-" + std::to_string(k)), &cpu);
    batches.push_back({s, cpu});
  };
  run_batch(0);
  for (int r = 0; r < rounds; ++r) {
    const fs::path burst_in = fresh_folder(base, "burst-" + std::to_string(r));
    const std::string id = "burst-" + std::to_string(r);
    app.reset();
    start_folder_watch(&app, json{{"id", id}, {"folderPath", burst_in.string()}});
    const auto t0 = Clock::now();
    const double c0 = cpu_seconds();
    for (const auto& f : staged) fs::copy_file(f, burst_in / f.filename());
    if (!app.wait_done(std::size_t(burst), std::chrono::seconds(3600))) return 1;
    const double watch_s = ms_between(t0, app.last_done()) / 1000.0;
    const double watch_cpu = cpu_seconds() - c0;
    const double settled_s = ms_between(app.first_compressing(), app.last_done()) / 1000.0;
    const int failed = app.errors();
    stop_folder_watch(id);
    run_batch(r + 1);
    const Run& before = batches[batches.size() - 2];
    const Run& after = batches.back();
    const double batch_s = (before.seconds + after.seconds) / 2, batch_cpu = (before.cpu + after.cpu) / 2;
    ratio.push_back(batch_s / watch_s);
    ratio_after_settle.push_back(batch_s / settled_s);
    cpu_ratio.push_back(watch_cpu / batch_cpu);
    std::printf("  round %d: batch %.2f s / %.2f s, watcher %.2f s (%.2f s after the first settle wait), %d failed\n",
                r + 1, before.seconds, after.seconds, watch_s, settled_s, failed);
  }
  std::printf("%d files copied in at once (median of %d rounds):\n", burst, rounds);
  std::printf("  watcher throughput, copy -> last output        %.2f of the batch's (goal >= 0.9)\n", median(ratio));
  std::printf("  watcher throughput, first compressing -> last  %.2f of the batch's\n", median(ratio_after_settle));
  std::printf("  watcher CPU                                    %.2f of the batch's\n", median(cpu_ratio));

  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
