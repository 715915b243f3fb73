#pragma once
// One desktop program per user and home folder. The first start holds an flock on a lock file
// in the user's runtime folder and listens on a socket beside it; a later start hands its
// arguments over through the socket, waits until the running program has taken them (it brings
// its main window forward) and exits. Two programs on one home folder would each run every
// watcher, so every watched file would be compressed twice. The tool server takes no part.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace qv {

// Where the lock and the socket of the program on `home` lie: $XDG_RUNTIME_DIR when it is a
// folder of the user's own, else "quorvane-UID" in the temp folder, made 0700 (and refused when
// it is anyone else's or open to others). Their names carry a digest of the home folder.
struct InstancePaths {
  std::filesystem::path lock, socket;
};
Result<InstancePaths> instance_paths(const std::filesystem::path& home);

struct InstanceClaim;

// The running program's side: holds the lock and takes up later starts.
class InstanceServer {
 public:
  // Answers whether the start was taken up (false while the program is ending: the start then
  // waits for the lock instead). Called on the server's own thread, one start at a time.
  using Activate = std::function<bool(const std::vector<std::string>& args)>;

  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Takes up starts from now on (those that came before wait in the socket's backlog).
  void serve(Activate on_activate);
  // Takes up no start any more; one being taken up is answered. The lock is kept until the
  // process ends (or starts itself again).
  void close();

 private:
  friend InstanceClaim claim_instance(const InstancePaths&, const std::vector<std::string>&, std::chrono::milliseconds);
  InstanceServer(int lock_fd, int listen_fd);
  struct State;
  std::shared_ptr<State> state_;
};

struct InstanceClaim {
  enum class Outcome {
    Running,     // this start is the program: `server` holds the lock
    HandedOver,  // the running program took the arguments: this start ends
    Unanswered,  // another start holds the lock and took nothing within the patience
  };
  Outcome outcome = Outcome::Unanswered;
  std::unique_ptr<InstanceServer> server;
  std::string error;  // for Unanswered
};

// Becomes the program, or hands `args` over to the one running, trying for `patience` (a
// program that is ending holds the lock until it is gone).
InstanceClaim claim_instance(const InstancePaths& paths, const std::vector<std::string>& args,
                             std::chrono::milliseconds patience = std::chrono::seconds(60));

}  // namespace qv
