#pragma once
// Keeps the machine awake while the keep-awake flag is on: a sleep and idle
// inhibitor taken from logind over D-Bus (the system bus) and released when
// the flag goes off. The work runs on a thread of its own, so the tray's main
// thread never waits on the bus; when no logind answers, the flag still works.
namespace qv {

// Brings the inhibitor in line with the keep-awake flag, soon, off the calling thread.
void keep_awake_follow_flag();

}  // namespace qv
