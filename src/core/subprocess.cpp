#include "core/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "core/fs.h"

extern char** environ;

namespace qv {

namespace {

struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  void close_both() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    r = w = -1;
  }
};

void append_capped(std::string& s, const char* p, size_t n, size_t cap) {
  if (s.size() >= cap) return;
  s.append(p, std::min(n, cap - s.size()));
}

// The programs to try for `program`: itself when it holds a "/", else each PATH entry.
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string dir = dirs.substr(start, colon - start);
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
    start = colon + 1;
  }
  return out;
}

// fork and exec rather than posix_spawn: only a child of our own can ask, before exec, to be
// killed when we die (PR_SET_PDEATHSIG), so a killed program never leaves FFmpeg writing on.
// Between fork and exec the child makes async-signal-safe calls only; everything it needs is
// prepared here. An exec failure comes back through a close-on-exec pipe.
Result<pid_t> spawn_child(const std::string& program, const std::vector<char*>& args, const std::vector<char*>& env,
                          int in_r, int out_w, int err_w) {
  const std::vector<std::string> candidates = exec_candidates(program);
  std::vector<const char*> paths;
  for (const auto& c : candidates) paths.push_back(c.c_str());
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return make_error(os_error_text(errno));
  const pid_t parent = ::getpid();
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);  // no handler of ours may run in the child
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    auto fail = [&](int e) {
      while (::write(report[1], &e, sizeof e) < 0 && errno == EINTR) {}
      ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    if (::setpgid(0, 0) != 0) fail(errno);
    const int in = in_r >= 0 ? in_r : ::open("/dev/null", O_RDONLY);
    if (in < 0) fail(errno);
    if (::dup2(in, 0) < 0 || ::dup2(out_w, 1) < 0 || ::dup2(err_w, 2) < 0) fail(errno);
    if (in > 2 && in != in_r) ::close(in);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // invalid numbers just fail
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int first = ENOENT;
    for (const char* p : paths) {
      ::execve(p, args.data(), env.data());
      // As execvp does: the first reason other than a missing file is the one to tell.
      if (errno != ENOENT && errno != ENOTDIR && first == ENOENT) first = errno;
    }
    fail(first);
  }
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return make_error(os_error_text(fork_errno));
  }
  int child_errno = 0;
  ssize_t n;
  do n = ::read(report[0], &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return make_error(os_error_text(child_errno));
  }
  // The group is set in the child; setting it here too closes the window in which a
  // kill of the group would miss a child that has not run yet.
  ::setpgid(pid, pid);
  return pid;
}
// Every child of run_process from its start until it is reaped, so the
// program's shutdown can end them all.
struct LiveChildren {
  std::mutex mu;
  std::set<pid_t> pids;
};
LiveChildren& live_children() {
  static auto* c = new LiveChildren;  // never destroyed: children may outlive static destruction
  return *c;
}

struct LiveChild {
  pid_t pid;
  explicit LiveChild(pid_t p) : pid(p) {
    std::lock_guard<std::mutex> l(live_children().mu);
    live_children().pids.insert(pid);
  }
  ~LiveChild() {
    std::lock_guard<std::mutex> l(live_children().mu);
    live_children().pids.erase(pid);
  }
};

}  // namespace

void kill_process_group(pid_t pid) {
  if (pid > 0) ::kill(-pid, SIGKILL);
}

int kill_all_process_groups() {
  std::lock_guard<std::mutex> l(live_children().mu);
  for (pid_t pid : live_children().pids) kill_process_group(pid);
  return int(live_children().pids.size());
}

Result<ProcessResult> run_process(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  if (argv.empty()) return make_error("no program given");
  Pipe out, err;
  if (!out.open()) return make_error(os_error_text(errno));
  if (!err.open()) {
    int e = errno;
    out.close_both();
    return make_error(os_error_text(e));
  }

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e) env.push_back(*e);
  for (const auto& e : opts.extra_env) env_store.push_back(e);
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);

  if (opts.stdin_fd >= 0 && opts.stdin_fd <= 2) {
    out.close_both();
    err.close_both();
    return make_error("a child's stdin is never one of ours");
  }
  auto spawned = spawn_child(argv[0], args, env, opts.stdin_fd, out.w, err.w);
  ::close(out.w);
  ::close(err.w);
  out.w = err.w = -1;
  if (!spawned) {
    out.close_both();
    err.close_both();
    return spawned.failure();
  }
  const pid_t pid = *spawned;
  LiveChild live(pid);
  if (opts.on_start) opts.on_start(pid);

  ProcessResult res;
  std::string err_line, out_line;
  auto deadline =
      opts.timeout ? std::chrono::steady_clock::now() + *opts.timeout : std::chrono::steady_clock::time_point::max();
  bool exited = false;
  int status = 0;
  std::chrono::steady_clock::time_point exited_at{};
  bool killed = false;
  char buf[65536];

  while (out.r >= 0 || err.r >= 0) {
    pollfd fds[2];
    int n = 0;
    if (out.r >= 0) fds[n++] = {out.r, POLLIN, 0};
    if (err.r >= 0) fds[n++] = {err.r, POLLIN, 0};
    int pr = ::poll(fds, static_cast<nfds_t>(n), 50);
    if (pr < 0 && errno != EINTR) break;
    for (int i = 0; i < n && pr > 0; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      bool is_out = fds[i].fd == out.r;
      if (got <= 0) {
        ::close(fds[i].fd);
        (is_out ? out.r : err.r) = -1;
        continue;
      }
      if (is_out) {
        append_capped(res.out, buf, static_cast<size_t>(got), opts.max_capture);
        if (opts.on_stdout_line) {
          for (ssize_t k = 0; k < got; ++k) {
            if (buf[k] != '\n') {
              if (out_line.size() < opts.max_capture) out_line += buf[k];
              continue;
            }
            if (!out_line.empty() && out_line.back() == '\r') out_line.pop_back();
            opts.on_stdout_line(out_line);
            out_line.clear();
          }
        }
      } else {
        append_capped(res.err, buf, static_cast<size_t>(got), opts.max_capture);
        if (opts.on_stderr_line) {
          for (ssize_t k = 0; k < got; ++k) {
            char c = buf[k];
            if (c == '\n' || c == '\r') {
              if (!err_line.empty()) opts.on_stderr_line(err_line);
              err_line.clear();
            } else {
              err_line += c;
            }
          }
        }
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (!killed && now >= deadline) {
      res.timed_out = true;
      kill_process_group(pid);
      killed = true;
    }
    if (!killed && opts.should_cancel && opts.should_cancel()) {
      res.cancelled = true;
      kill_process_group(pid);
      killed = true;
    }
    if (!exited) {
      // Seen ended but left unreaped (WNOWAIT): the group can still be signalled safely.
      siginfo_t si{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid) {
        exited = true;
        exited_at = now;
      }
    } else if (now - exited_at > std::chrono::seconds(2)) {
      // A grandchild still holds the pipes: end the group and stop reading.
      kill_process_group(pid);
      if (out.r >= 0) ::close(out.r);
      if (err.r >= 0) ::close(err.r);
      out.r = err.r = -1;
    }
  }
  if (!err_line.empty() && opts.on_stderr_line) opts.on_stderr_line(err_line);
  if (!out_line.empty() && opts.on_stdout_line) opts.on_stdout_line(out_line);
  if (!exited) {
    siginfo_t si{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
  }
  if (opts.on_exit) opts.on_exit();
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.term_signal = WTERMSIG(status);
  }
  return res;
}

}  // namespace qv
