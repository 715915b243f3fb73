#pragma once
// The task that compresses one accepted file of a watched folder: it waits until
// the file has stopped growing, picks the output folder, announces the file,
// calls the image or the video engine, checks what the engine reports, records it
// in the watcher's entry, tells the page and the user, and releases the file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/compression/batch_jobs.h"
#include "commands/compression/batch_outcome.h"
#include "commands/folder_watcher/new_file_filter.h"
#include "core/app_handle.h"
#include "core/json.h"
#include "core/result.h"
#include "engine/results/video_compression_result.h"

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

// {"mode": "smart", "quality": 80, "outputFormat": "jpeg", "onlyIfSmaller": true}
json default_watch_compression_settings();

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

// The output folder of the watcher's mode for `file`, created when the mode says so.
std::string watch_output_folder(const json& config, const std::filesystem::path& file);
// The compression settings: the config's `compressionSettings` as stored (null
// included), else the defaults; a video's defaults carry no `outputFormat`, so the
// video keeps its container.
json watch_compression_settings(const json& config, bool video);
// "\"<name>\" was automatically compressed (-<percentage>%)"
std::string watch_notification_body(const std::string& file_name, double percentage);

// What an engine call for a watched file leaves besides its answer: the history
// records it made, held until the task knows that the state it compressed is the
// one to record (a state that was still being written leaves none).
struct WatchEngineCall {
  std::vector<json> history;
};

// What a watched file is handed to. The defaults are a one-file image batch (its history
// record marked as a watch batch), the video engine (both asked for a whole source)
// and the image engine's own choice of output name; tests and later engines
// replace members.
struct WatchWiring {
  std::function<Result<BatchFileOutcome>(AppHandle*, const FileEntry& file, const std::string& output_folder,
                                         const json& settings, WatchEngineCall& call)>
      compress_image;
  std::function<VideoCompressionResult(AppHandle*, const std::string& input_path, const std::string& output_folder,
                                       const json& settings, WatchEngineCall& call)>
      compress_video;
  // The path the image engine would write for the file now; none when it cannot tell.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& file,
                                                     const std::string& output_folder, const json& settings)>
      planned_output;
  SettleLimits settle;
};
WatchWiring& watch_wiring();
WatchWiring default_watch_wiring();

// Image and PDF engine calls from watchers that run at once (the batch pool's size);
// videos run one at a time. The settle waits are not counted: they hold no thread.
unsigned watch_engine_slots();
// Waits until the watchers' engine threads have no file queued or under way, up to `limit`;
// false when time ran out first. An orderly stop calls it once deliveries have stopped.
bool wait_for_watch_engines(std::chrono::milliseconds limit);

// What the engine delivered for a watched file.
struct WatchDelivery {
  std::string output_path;  // as the engine reports it
  std::uint64_t compressed_size = 0;
  bool skipped = false;  // the source stands in for an output that was not smaller
  // Set when the output is over the target size the watcher's settings ask for: why, and by how much.
  std::string target_missed;
};

// Checks that the delivered output is usable and records the success; answers the error
// text instead when it is not. `raw_output` is the output's path as bytes when the
// reported text stands for it (names that are not UTF-8).
std::optional<std::string> record_watch_success(AppHandle* app, const std::string& watcher_id,
                                                const std::string& file_name, const std::string& path_text,
                                                std::uint64_t original_size, const WatchDelivery& delivered,
                                                const std::optional<std::filesystem::path>& raw_output = std::nullopt,
                                                const std::string& source_key = {});
// Records the failure with the first line of `error` (an engine's text may carry more).
void record_watch_failure(AppHandle* app, const std::string& watcher_id, const std::string& file_name,
                          const std::string& path_text, const std::string& error);
// The first line of a text that is not blank, trimmed.
std::string first_line(const std::string& text);

// Starts the task; it runs on the runtime's timers and pools and releases the
// file's claim as its very last step.
void process_watched_file(WatchTaskInputs inputs);

}  // namespace qv
