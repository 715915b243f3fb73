#include "core/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

std::optional<unsigned> affinity_cpus() {
  // Masks wider than the default set (machines of more than 1024 CPUs) need a bigger one.
  for (int n = CPU_SETSIZE; n <= (1 << 16); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      if (count > 0) return static_cast<unsigned>(count);
      return std::nullopt;
    }
    CPU_FREE(set);
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

// A cgroup mount: where it is, and which folder of its hierarchy is mounted there.
struct Mount {
  std::string root, point;
};

// cgroup2 (v2) or the v1 hierarchy that has the cpu controller, from /proc/self/mountinfo.
std::optional<Mount> cgroup_mount(bool v2) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // id parent major:minor root point options [optional...] - type source super-options
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const auto head = split(line.substr(0, dash), ' ');
    const auto tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    if (v2 ? tail[0] != "cgroup2" : tail[0] != "cgroup") continue;
    if (!v2) {
      const auto opts = split(tail[2], ',');
      if (std::find(opts.begin(), opts.end(), "cpu") == opts.end()) continue;
    }
    return Mount{head[3], head[4]};
  }
  return std::nullopt;
}

// This process's folder in a hierarchy, from /proc/self/cgroup ("0::/path" for v2,
// "N:cpu,cpuacct:/path" for the v1 cpu controller).
std::optional<std::string> cgroup_path(bool v2) {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    const auto a = line.find(':');
    const auto b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    if (v2) {
      if (line.compare(0, a, "0") != 0 || !controllers.empty()) continue;
    } else {
      const auto names = split(controllers, ',');
      if (std::find(names.begin(), names.end(), "cpu") == names.end()) continue;
    }
    return line.substr(b + 1);
  }
  return std::nullopt;
}

// The tightest quota on the way from the process's folder up to the mount's top: a parent's
// limit holds for everything below it.
std::optional<unsigned> cgroup_cpus(bool v2) {
  const auto mount = cgroup_mount(v2);
  const auto path = cgroup_path(v2);
  if (!mount || !path) return std::nullopt;
  std::string rel = *path;
  // Inside a namespace the mount's root is the process's own folder or above it.
  if (mount->root != "/" && rel.compare(0, mount->root.size(), mount->root) == 0) rel = rel.substr(mount->root.size());
  std::optional<unsigned> best;
  for (;;) {
    const std::string dir = mount->point + (rel == "/" ? "" : rel);
    std::optional<unsigned> here;
    if (v2) {
      if (auto line = first_line(dir + "/cpu.max")) here = cpus_of_cpu_max(*line);
    } else {
      auto quota = first_line(dir + "/cpu.cfs_quota_us");
      auto period = first_line(dir + "/cpu.cfs_period_us");
      if (quota && period) here = cpus_of_cfs_quota(std::atoll(quota->c_str()), std::atoll(period->c_str()));
    }
    if (here) best = best ? std::min(*best, *here) : *here;
    if (rel.empty() || rel == "/") break;
    const auto cut = rel.find_last_of('/');
    rel = cut == 0 || cut == std::string::npos ? "/" : rel.substr(0, cut);
  }
  return best;
}

}  // namespace

std::optional<unsigned> cpus_of_cfs_quota(long long quota_us, long long period_us) {
  if (quota_us <= 0 || period_us <= 0) return std::nullopt;
  return static_cast<unsigned>(std::max<long long>(1, (quota_us + period_us - 1) / period_us));
}

std::optional<unsigned> cpus_of_cpu_max(std::string_view cpu_max) {
  std::istringstream in{std::string(cpu_max)};
  std::string quota;
  long long period = 100000;
  if (!(in >> quota) || quota == "max") return std::nullopt;
  in >> period;
  char* end = nullptr;
  const long long q = std::strtoll(quota.c_str(), &end, 10);
  if (end == quota.c_str() || *end != '\0') return std::nullopt;
  return cpus_of_cfs_quota(q, period);
}

unsigned usable_cpus() {
  unsigned n = affinity_cpus().value_or(std::max(1u, std::thread::hardware_concurrency()));
  for (const bool v2 : {true, false})
    if (auto quota = cgroup_cpus(v2)) n = std::min(n, *quota);
  return std::max(1u, n);
}

}  // namespace qv
