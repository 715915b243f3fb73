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
#include "commands/folder_watcher/settle.h"
#include "commands/folder_watcher/watch_engines.h"
#include "commands/folder_watcher/watch_output.h"
#include "commands/folder_watcher/watch_results.h"
#include "core/app_handle.h"
#include "core/json.h"
#include "core/result.h"
#include "engine/results/video_compression_result.h"

namespace qv {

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
                                         const BatchOptions& settings, WatchEngineCall& call)>
      compress_image;
  std::function<VideoJobAnswer(AppHandle*, const std::string& input_path, const std::string& output_folder,
                               const BatchOptions& settings, WatchEngineCall& call)>
      compress_video;
  // The path the image engine would write for the file now; none when it cannot tell.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& file,
                                                     const std::string& output_folder, const BatchOptions& settings)>
      planned_output;
  SettleLimits settle;
};
WatchWiring& watch_wiring();
WatchWiring default_watch_wiring();

// Starts the task; it runs on the runtime's timers and pools and releases the
// file's claim as its very last step.
void process_watched_file(WatchTaskInputs inputs);

}  // namespace qv
