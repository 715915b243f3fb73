#pragma once
// The wait for a watched file to stop growing, one poll at a time.
#include <chrono>
#include <cstdint>
#include <optional>

#include "commands/folder_watcher/new_file_filter.h"

namespace qv {

inline constexpr int WATCH_SETTLE_POLL_MS = 300;
inline constexpr unsigned WATCH_SETTLE_MAX_POLLS = 15;
inline constexpr unsigned WATCH_SETTLE_STABLE_REPEATS = 2;
// A file still growing at the last of the polls above is waited for while it grows,
// up to this many polls in all (10 minutes), so it is never compressed half written.
inline constexpr unsigned WATCH_SETTLE_GROWING_MAX_POLLS = 2000;
// A file whose writer has not closed it yet needs its size to hold this many polls
// (30 s) instead, so a writer's pause does not pass for the end.
inline constexpr unsigned WATCH_SETTLE_OPEN_WRITER_REPEATS = 100;
// A file whose data ends early is waited for until it changes; unchanged this long,
// it fails as incomplete.
inline constexpr int WATCH_INCOMPLETE_QUIET_SECS = 30;

struct SettleLimits {
  std::chrono::milliseconds poll{WATCH_SETTLE_POLL_MS};
  unsigned max_polls = WATCH_SETTLE_MAX_POLLS;
  unsigned stable_repeats = WATCH_SETTLE_STABLE_REPEATS;
  unsigned growing_max_polls = WATCH_SETTLE_GROWING_MAX_POLLS;
  unsigned open_writer_repeats = WATCH_SETTLE_OPEN_WRITER_REPEATS;
  std::chrono::milliseconds incomplete_quiet{std::chrono::seconds(WATCH_INCOMPLETE_QUIET_SECS)};
};

struct SettleState {
  unsigned polls = 0;
  std::uint64_t last_size = 0;
  unsigned repeats = 0;
};

enum class SettleStep { Wait, Settled, GiveUp };

// One poll of the wait for a stable size: `size` is none when the metadata could
// not be read. A file is stable after stable_repeats repeats of its size, whatever
// its writers did; one a writer still has open after open_writer_repeats.
// Settled: compress with `last_size`. GiveUp: the file stayed empty or was never there.
SettleStep settle_step(SettleState& state, std::optional<std::uint64_t> size, WriteHint hint,
                       const SettleLimits& limits);

}  // namespace qv
