#pragma once
// Processes that only spin, at the priority of the bench that starts them, as other programs on a
// busy machine do; ended (and reaped) when the load goes, and with the bench if it dies first.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace qv::bench {

struct BusyLoad {
  std::vector<pid_t> pids;
  explicit BusyLoad(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (unsigned long k = 0;; ++k) asm volatile("" : "+r"(k));  // kept from being folded away
      }
      if (pid > 0) pids.push_back(pid);
    }
  }
  // The processor seconds the busy processes have had so far: what a side leaves them shows
  // how the machine was shared out while it ran.
  double cpu_seconds() const {
    double s = 0;
    for (pid_t p : pids) {
      clockid_t c;
      timespec t{};
      if (::clock_getcpuclockid(p, &c) == 0 && ::clock_gettime(c, &t) == 0) s += t.tv_sec + t.tv_nsec * 1e-9;
    }
    return s;
  }
  ~BusyLoad() {
    for (pid_t p : pids) ::kill(p, SIGKILL);
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
  }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;
};

}  // namespace qv::bench
