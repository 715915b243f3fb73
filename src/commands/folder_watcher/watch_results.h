#pragma once
// What a watched file's engine call ends in: the watcher's entry, the page's events, the notification.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/app_handle.h"
#include "core/json.h"

namespace qv {

// Sends an event to the page; a failure to send is logged, never thrown.
void emit_watch_event(AppHandle* app, const char* name, const json& payload);
// "\"<name>\" was automatically compressed (-<percentage>%)"
std::string watch_notification_body(const std::string& file_name, double percentage);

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

}  // namespace qv
