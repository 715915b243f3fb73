#include "core/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

void kill_process_group(pid_t pid) {
  if (pid > 0) ::kill(-pid, SIGKILL);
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

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out.w, 1);
  posix_spawn_file_actions_adddup2(&fa, err.w, 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e) env.push_back(*e);
  for (const auto& e : opts.extra_env) env_store.push_back(e);
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out.w);
  ::close(err.w);
  out.w = err.w = -1;
  if (rc != 0) {
    out.close_both();
    err.close_both();
    return make_error(os_error_text(rc));
  }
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
