// The pairs of runs the busyphotos, smallfiles and pngsmall sections share.
#include "pairs.h"

namespace batch_bench {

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
                    bool starts_only) {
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

PairFigures pair_runs(int runs, const std::vector<Item>& items, const fs::path& root, const std::string& tag,
                      unsigned pool, unsigned procs, int quality, std::uint64_t* ours_bytes, std::uint64_t* peer_bytes,
                      const BusyLoad* load) {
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

}  // namespace batch_bench
