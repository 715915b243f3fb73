// Encodes generated clips (720p and 1080p, 10 s, with sound) through
// compress_video and through the very same FFmpeg argument list started
// directly, in rotating order, and prints the median wall time, CPU time and
// output size of ours over the direct run's. Our side's CPU counts this process
// (probe, progress reading, delivery) and its children.
// Two rows a clip: "listed" is the desktop's flow, where the page probed the
// video when it was added, and the job finds that answer; "cold" compresses a
// copy nothing has probed, so the job's own probe (one more FFmpeg start) counts.
// Then the 720p clip again beside 8 busy processes the bench starts itself: "listed b8" is the
// listed row there, "batch b8" the job as a batch runs it (its video task under the batch
// scheduling policy), both against the direct run beside the same load. Other programs' load
// changes from one run to the next, so those rows also give each round's ratio (a job and the
// direct run side by side): their median and range.
//
//   video_bench [--runs N] [--busy-runs N] [--seconds S]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "busy_load.h"
#include "commands/video/compress_video.h"
#include "commands/video/video_commands.h"
#include "core/fs.h"
#include "core/runtime.h"
#include "core/subprocess.h"
#include "engine/ffmpeg/locator.h"
#include "engine/video/encode_settings.h"
#include "unit/support/lavfi_clip.h"

extern char** environ;

using namespace qv;
using qv::testing::make_lavfi_clip;

namespace {

struct Sample {
  double wall = 0, cpu = 0;
  std::uint64_t bytes = 0;
};

double cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
Sample measure(F&& run) {
  const double c0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::uint64_t bytes = run();
  Sample s;
  s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  s.cpu = cpu_seconds() - c0;
  s.bytes = bytes;
  return s;
}

// FFmpeg started the plain way: the argument list, output to /dev/null.
bool run_direct(const fs::path& ffmpeg, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ffmpeg.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, cargs[0], &fa, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int busy_runs = 0;  // as --runs
  int seconds = 10;
  for (int i = 1; i < argc; i += 2) {
    const bool valued = i + 1 < argc;
    if (valued && !std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
    else if (valued && !std::strcmp(argv[i], "--busy-runs")) busy_runs = std::max(1, std::atoi(argv[i + 1]));
    else if (valued && !std::strcmp(argv[i], "--seconds")) seconds = std::max(1, std::atoi(argv[i + 1]));
    else {
      std::fprintf(stderr, "usage: video_bench [--runs N] [--busy-runs N] [--seconds S]\n");
      return 2;
    }
  }
  if (busy_runs == 0) busy_runs = runs;
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) {
    std::fprintf(stderr, "no FFmpeg found\n");
    return 1;
  }
  char tmpl[] = "/tmp/qv-video-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path work(tmpl);
  setenv("HOME", work.c_str(), 1);  // the history records land here

  std::printf("%-14s %8s %8s %7s %8s %8s %7s %6s\n", "clip", "ours s", "ffmpeg s", "wall", "ours cpu", "ff cpu", "cpu",
              "size");
  for (const char* size : {"1280x720", "1920x1080"}) {
    const std::string tag = std::string(size).substr(std::string(size).find('x') + 1) + "p";
    const fs::path src = work / ("clip" + tag + ".mp4");
    const std::string d = std::to_string(seconds);
    auto made = make_lavfi_clip(*ffmpeg, src, {"-c:v", "libx264", "-crf", "12", "-preset", "ultrafast"}, d, size, 30);
    if (!made || !made->success()) {
      std::fprintf(stderr, "could not make %s\n", src.c_str());
      return 1;
    }
    // The direct run's arguments, derived exactly as the job derives them. This
    // probe is also the page's, made when the clip was listed.
    const json options = json::object();
    std::optional<VideoMetadata> probe;
    if (auto m = get_video_metadata(src.string())) probe = *m;
    const auto settings = derive_video_encode_settings(read_compression_options(options), "mp4", probe,
                                                       static_cast<std::uint64_t>(fs::file_size(src)));
    const fs::path direct_out = work / ("direct" + tag + ".mp4");
    const auto args = build_transcode_arguments(settings, fs::canonical(src).string(), direct_out.string());

    auto job = [&](const fs::path& input) {
      auto answer = compress_video(nullptr, input.string(), (work / "out").string(), read_compression_options(options));
      const VideoFileOutcome res = answer ? *answer : VideoFileOutcome(answer.failure());
      if (!res) {
        std::fprintf(stderr, "compress_video failed: %s\n", res.error().c_str());
        std::exit(1);
      }
      return res->compressed_file_size;
    };
    auto direct = [&] {
      if (!run_direct(*ffmpeg, args)) {
        std::fprintf(stderr, "FFmpeg failed\n");
        std::exit(1);
      }
      return static_cast<std::uint64_t>(fs::file_size(direct_out));
    };

    std::vector<double> wall[3], cpu[3];
    std::uint64_t bytes[3] = {0, 0, 0};
    for (int r = 0; r < runs; ++r) {
      // A fresh copy per run: a new file to the job, the same content to FFmpeg.
      const fs::path cold = work / ("cold" + tag + "-" + std::to_string(r) + ".mp4");
      fs::copy_file(src, cold);
      const std::function<std::uint64_t()> sides[3] = {[&] { return job(src); }, [&] { return job(cold); }, direct};
      for (int k = 0; k < 3; ++k) {
        const int which = (r + k) % 3;
        Sample s = measure(sides[which]);
        wall[which].push_back(s.wall);
        cpu[which].push_back(s.cpu);
        bytes[which] = s.bytes;
      }
    }
    const double fw = median(wall[2]), fc = median(cpu[2]);
    for (int which : {0, 1}) {
      const double ow = median(wall[which]), oc = median(cpu[which]);
      const std::string row = tag + (which == 0 ? " listed" : " cold");
      std::printf("%-14s %8.2f %8.2f %7.3f %8.2f %8.2f %7.3f %6.3f\n", row.c_str(), ow, fw, ow / fw, oc, fc, oc / fc,
                  static_cast<double>(bytes[which]) / static_cast<double>(bytes[2]));
    }
    if (tag != "720p") continue;
    // The batch's video task: a thread of its own under the batch policy.
    auto batch_job = [&] {
      std::uint64_t out = 0;
      std::thread task([&] {
        run_as_background_work();
        out = job(src);
      });
      task.join();
      return out;
    };
    // Beside 8 busy processes: the job as the desktop starts it, the job on a batch's video
    // task, and the direct run, in rotating order.
    std::vector<double> bwall[3], bcpu[3];
    std::uint64_t bbytes[3] = {0, 0, 0};
    {
      const qv::bench::BusyLoad busy(8);
      const std::function<std::uint64_t()> three[3] = {[&] { return job(src); }, batch_job, direct};
      for (int r = 0; r < busy_runs; ++r)
        for (int k = 0; k < 3; ++k) {
          const int which = (r + k) % 3;
          Sample s = measure(three[which]);
          bwall[which].push_back(s.wall);
          bcpu[which].push_back(s.cpu);
          bbytes[which] = s.bytes;
        }
    }
    const double bw = median(bwall[2]), bc = median(bcpu[2]);
    for (int which : {0, 1}) {
      const double ow = median(bwall[which]), oc = median(bcpu[which]);
      std::vector<double> rounds;
      for (std::size_t r = 0; r < bwall[2].size(); ++r) rounds.push_back(bwall[which][r] / bwall[2][r]);
      const auto [low, high] = std::minmax_element(rounds.begin(), rounds.end());
      std::printf("%-14s %8.2f %8.2f %7.3f %8.2f %8.2f %7.3f %6.3f  rounds %.3f (%.3f-%.3f)\n",
                  which == 0 ? "720p listed b8" : "720p batch b8", ow, bw, ow / bw, oc, bc, oc / bc,
                  static_cast<double>(bbytes[which]) / static_cast<double>(bbytes[2]), median(rounds), *low, *high);
    }
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
