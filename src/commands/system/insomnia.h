#pragma once
// The process-wide keep-awake switch: false at start, never stored.
#include <atomic>

namespace qv {

std::atomic<bool>& insomnia_flag();
// Negates the flag in one indivisible step and answers the new value.
bool flip_insomnia();

}  // namespace qv
