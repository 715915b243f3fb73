#pragma once
// The process-wide keep-awake switch: false at start, never stored. Every
// change through these functions also takes or releases logind's inhibitor.
#include <atomic>
#include <functional>

namespace qv {

std::atomic<bool>& insomnia_flag();
// Stores the value (an atomic exchange) and follows it with the inhibitor.
void set_insomnia(bool enabled);
// Negates the flag in one indivisible step and answers the new value.
bool flip_insomnia();
// Called with the new value after every change through the two functions above, on the
// thread that made it (the tray shows the state with it). One watcher; a new one replaces it.
void watch_insomnia(std::function<void(bool enabled)> watcher);

}  // namespace qv
