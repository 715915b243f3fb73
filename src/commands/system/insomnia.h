#pragma once
// The process-wide keep-awake switch: false at start, never stored. Every
// change through these functions also takes or releases logind's inhibitor.
#include <atomic>

namespace qv {

std::atomic<bool>& insomnia_flag();
// Stores the value (an atomic exchange) and follows it with the inhibitor.
void set_insomnia(bool enabled);
// Negates the flag in one indivisible step and answers the new value.
bool flip_insomnia();

}  // namespace qv
