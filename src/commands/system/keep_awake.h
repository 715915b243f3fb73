#pragma once
// Keeps the machine awake while the keep-awake flag is on: a sleep and idle
// inhibitor taken from logind over D-Bus (the system bus) and released when
// the flag goes off. The work runs on a thread of its own, so the tray's main
// thread never waits on the bus; when no logind answers, the flag still works.
#include <chrono>

namespace qv {

// Brings the inhibitor in line with the keep-awake flag, soon, off the calling thread.
void keep_awake_follow_flag();
// Waits until the inhibitor has followed every change asked for before the call, at most
// `limit`; false when it had not by then.
bool keep_awake_settle(std::chrono::milliseconds limit);
// Whether logind holds a sleep inhibitor for us now: the flag alone blocks nothing.
bool keep_awake_blocks_sleep();

}  // namespace qv
