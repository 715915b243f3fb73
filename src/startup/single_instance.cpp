#include "startup/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/fs.h"
#include "core/log.h"
#include "security/digest.h"

namespace qv {

namespace {

// What a start sends: this line, then each argument ended by a NUL byte; the end of what it
// writes ends the list.
constexpr std::string_view kGreeting = "quorvane start 1\n";
constexpr std::string_view kTaken = "taken\n";
constexpr std::string_view kEnding = "ending\n";
constexpr std::size_t kMaxMessage = 1 << 20;
// How long a start waits for the running program's answer: its main loop may still be
// starting, and it brings the window forward before it answers.
constexpr int kAnswerSeconds = 15;
// How long the running program waits for what a start sends, once connected.
constexpr int kReadSeconds = 5;
constexpr auto kRetryEvery = std::chrono::milliseconds(100);

void set_timeouts(int fd, int seconds) {
  const timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The other end is a process of this user.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// Everything the other end writes until it ends its side, at most `limit` bytes; none on an
// error, a time-out or more than that.
std::optional<std::string> read_to_end(int fd, std::size_t limit) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

bool fill_address(const fs::path& socket, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string& p = socket.native();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// A folder of this user's alone, or why there is none.
Result<fs::path> private_folder() {
  const uid_t me = ::geteuid();
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/') {
    struct stat st {};
    if (::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == me && (st.st_mode & 077) == 0)
      return fs::path(xdg);
  }
  const fs::path dir = temp_dir() / ("quorvane-" + std::to_string(me));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return make_error(dir.string() + ": " + os_error_text(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return make_error(dir.string() + ": " + os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != me || (st.st_mode & 077) != 0)
    return make_error(dir.string() + " is not a folder of this user's alone");
  return dir;
}

// Hands the message to the program listening at `socket`: true once it has taken it up.
bool hand_over(const fs::path& socket, std::string_view message) {
  sockaddr_un addr{};
  if (!fill_address(socket, addr)) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return false;
  // Refused or missing: the program is still starting, or ending.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  if (!peer_is_us(fd.get())) return false;
  set_timeouts(fd.get(), kAnswerSeconds);
  if (!write_all(fd.get(), message)) return false;
  ::shutdown(fd.get(), SHUT_WR);
  auto answer = read_to_end(fd.get(), 64);
  return answer && *answer == kTaken;
}

std::optional<std::vector<std::string>> parse_message(const std::string& message) {
  if (!message.starts_with(kGreeting)) return std::nullopt;
  std::vector<std::string> args;
  std::size_t at = kGreeting.size();
  while (at < message.size()) {
    const std::size_t end = message.find('\0', at);
    if (end == std::string::npos) return std::nullopt;
    args.push_back(message.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

}  // namespace

Result<InstancePaths> instance_paths(const fs::path& home) {
  auto dir = private_folder();
  if (!dir) return dir.failure();
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(home, ec);
  const std::string name = "quorvane-" + sha256_hex((ec ? home : canonical).string()).substr(0, 16);
  InstancePaths paths{*dir / (name + ".lock"), *dir / (name + ".sock")};
  sockaddr_un addr{};
  if (!fill_address(paths.socket, addr))
    return make_error(paths.socket.string() + ": the path is too long for a socket");
  return paths;
}

struct InstanceServer::State {
  UniqueFd lock;
  UniqueFd listener;
  UniqueFd stop{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  fs::path socket;
  std::atomic<bool> closed{false};
  bool serving = false;

  State(int lock_fd, int listen_fd) : lock(lock_fd), listener(listen_fd) {}

  void take_up(int fd, const Activate& on_activate) {
    UniqueFd conn(fd);
    if (!peer_is_us(conn.get())) return;  // hung up on: a socket of this user's private folder, all the same
    set_timeouts(conn.get(), kReadSeconds);
    auto message = read_to_end(conn.get(), kMaxMessage);
    if (!message) return;
    auto args = parse_message(*message);
    if (!args) return;
    const bool taken = !closed && on_activate(*args);
    (void)write_all(conn.get(), taken ? kTaken : kEnding);
  }

  void run(const Activate& on_activate) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    while (!closed) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents || closed) return;
      if (!(fds[0].revents & POLLIN)) {
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
        continue;
      }
      const int conn = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) take_up(conn, on_activate);
    }
  }
};

InstanceServer::InstanceServer(int lock_fd, int listen_fd) : state_(std::make_shared<State>(lock_fd, listen_fd)) {}

InstanceServer::~InstanceServer() { close(); }

void InstanceServer::serve(Activate on_activate) {
  if (state_->serving || !state_->listener.ok()) return;
  state_->serving = true;
  try {
    // It may wait on the main loop, which does not wait for it at the end: it is never joined.
    std::thread([state = state_, on = std::move(on_activate)] { state->run(on); }).detach();
  } catch (const std::system_error& e) { log_line(std::string("Cannot take up later starts: ") + e.what()); }
}

void InstanceServer::close() {
  if (state_->closed.exchange(true)) return;
  // A later start is refused from here and waits for the lock, which goes with the process.
  if (state_->listener.ok()) {
    ::shutdown(state_->listener.get(), SHUT_RDWR);
    ::unlink(state_->socket.c_str());
  }
  std::uint64_t one = 1;
  (void)!::write(state_->stop.get(), &one, sizeof one);
}

InstanceClaim claim_instance(const InstancePaths& paths, const std::vector<std::string>& args,
                             std::chrono::milliseconds patience) {
  std::string message(kGreeting);
  for (const auto& a : args) message.append(a).push_back('\0');
  const auto deadline = std::chrono::steady_clock::now() + patience;
  InstanceClaim claim;
  for (;;) {
    UniqueFd lock(::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.ok() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (!lock.ok() || err != EWOULDBLOCK) {
        // No guard to be had: the program runs all the same.
        claim.outcome = InstanceClaim::Outcome::Running;
        claim.error =
            "Cannot tell whether the program already runs (" + paths.lock.string() + "): " + os_error_text(err);
        return claim;
      }
      ::close(lock.release());
      if (hand_over(paths.socket, message)) {
        claim.outcome = InstanceClaim::Outcome::HandedOver;
        return claim;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        claim.outcome = InstanceClaim::Outcome::Unanswered;
        claim.error = "The program already runs (it holds " + paths.lock.string() + ") but does not answer";
        return claim;
      }
      std::this_thread::sleep_for(kRetryEvery);
      continue;
    }
    // The lock is ours, so a socket left at the path is a gone program's.
    claim.outcome = InstanceClaim::Outcome::Running;
    ::unlink(paths.socket.c_str());
    sockaddr_un addr{};
    fill_address(paths.socket, addr);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.ok() || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), 16) != 0) {
      const int err = errno;
      claim.error = "Later starts cannot hand over to this one (" + paths.socket.string() + "): " + os_error_text(err);
      ::close(listener.release());
    }
    claim.server.reset(new InstanceServer(lock.release(), listener.release()));
    claim.server->state_->socket = paths.socket;
    return claim;
  }
}

}  // namespace qv
