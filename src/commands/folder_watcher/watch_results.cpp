/*
 * Turns the end of one compression into updated counters, page events and a notification. A
 * success is first checked against the disk and the reported size; a failed check answers its text
 * before anything is remembered, stored or sent. Then the output is remembered as the watcher's
 * own, the entry is updated, and the page hears the new entry before the "done" event. A failure
 * takes the same path through the entry and the events, without a notification. With no app the
 * entry is still updated and only the telling is left out.
 */
#include "commands/folder_watcher/watch_results.h"

#include <sys/stat.h>

#include <cerrno>

#include "commands/folder_watcher/new_file_filter.h"
#include "commands/folder_watcher/own_outputs.h"
#include "commands/folder_watcher/watcher_file.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/saved_percent.h"
#include "core/text.h"
#include "event_names.h"

namespace qv {

void emit_watch_event(AppHandle* app, const char* name, const json& payload) {
  if (!app) return;
  try {
    app->emit(name, payload);
  } catch (const std::exception& e) {
    log_raw(std::string("[Watcher] Could not send ") + name + ": " + e.what());
  } catch (...) { log_raw(std::string("[Watcher] Could not send ") + name); }
}

std::string watch_notification_body(const std::string& file_name, double percentage) {
  // The cast drops the fraction instead of rounding: 42.9 is shown as -42%, and 0.6 as -0%.
  return "\"" + file_name + "\" was automatically compressed (-" + std::to_string(static_cast<long long>(percentage)) +
         "%)";
}

std::optional<std::string> record_watch_success(AppHandle* app, const std::string& watcher_id,
                                                const std::string& file_name, const std::string& path_text,
                                                std::uint64_t original_size, const WatchDelivery& delivered,
                                                const std::optional<fs::path>& raw_output,
                                                const std::string& source_key) {
  const std::string& reported = delivered.output_path;
  // A blank report fails even when raw_output is given, since the error texts below name the
  // output by the reported text.
  if (trim(reported).empty()) return std::string("Compression did not report an output path");
  // The disk is asked by the raw bytes when there are any, because a text standing for a name that
  // is not UTF-8 need not lead to the file.
  const fs::path output = raw_output ? *raw_output : fs::path(reported);
  struct stat st {};
  if (::stat(output.c_str(), &st) != 0) {
    // Copied first, since building the message may itself change errno.
    const int err = errno;
    return "Compressed output is not accessible at " + reported + ": " + os_error_text(err);
  }
  if (S_ISDIR(st.st_mode)) return "Compressed output is not a file: " + reported;
  if (st.st_size == 0) return "Compressed output is empty: " + reported;
  const std::uint64_t compressed = delivered.compressed_size;
  // Sizes are counted as the engine reports them, not from st_size. A reported zero let through
  // would book the whole file as saved: 1000 - 0 = 1000.
  if (compressed == 0) return "Compression reported zero bytes for " + reported;

  const std::string output_key = watch_key(output);
  const std::string own_key = source_key.empty() ? watch_key(fs::path(path_text)) : source_key;
  // What was written is never a new file for a watcher; a source that stood in for its output was not written.
  if (output_key != own_key || !delivered.skipped) remember_own_output(output);
  // An output that took its source's place has the source's own key and is kept out of the recent
  // outputs.
  if (output_key != own_key) remember_recent_output(output_key);

  // The sizes are unsigned, so a grown file needs the guard: 1000 bytes becoming 1200 saves 0
  // instead of wrapping to a huge number.
  const std::uint64_t saved = original_size > compressed ? original_size - compressed : 0;
  const double percentage = saved_percent(original_size, compressed);
  // Empty when no stored entry has the id any more, as after a removal during the compression. The
  // "done" event and the notification still go out then.
  auto updated = update_watcher_entries(watcher_id, [&](json& e) { apply_watch_success(e, saved); });
  if (updated) emit_watch_event(app, event::folder_watcher_stats_update, *updated);
  json done{{"compressedSize", compressed}, {"file", file_name}, {"originalSize", original_size}, {"savedBytes", saved},
            {"savings", percentage},        {"type", "done"},    {"watcherId", watcher_id}};
  // An output over the target size is delivered, and said to be over it.
  if (!delivered.target_missed.empty()) done["reason"] = delivered.target_missed;
  emit_watch_event(app, event::folder_watcher_event, done);
  if (app) {
    std::string body = watch_notification_body(file_name, percentage);
    if (!delivered.target_missed.empty()) body += ". " + delivered.target_missed;
    // One notification per watcher, updated for each file: a burst does not stack a bubble per file.
    Status shown = app->notify_replacing("folder-watcher:" + watcher_id, "⚡ Quorvane", body);
    // The file is already delivered and counted, so a notification that cannot be shown does not
    // turn the success into an error.
    if (!shown.ok()) log_raw("[Watcher] Could not show the notification: " + shown.error());
  }
  return std::nullopt;
}

// Walks the lines until one has text left after trimming: "\n  \n bad header \nmore" gives "bad
// header". A text with only blank lines gives an empty string.
std::string first_line(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line =
        std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    line = trim(line);
    if (!line.empty()) return std::string(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return std::string();
}

void record_watch_failure(AppHandle* app, const std::string& watcher_id, const std::string& file_name,
                          const std::string& path_text, const std::string& full_error) {
  // The reason alone: an engine's text may go on with its tool's own output.
  const std::string error = first_line(full_error);
  log_raw("[Watcher] Compression failed for watcher=" + watcher_id + " file=" + file_name + " path=" + path_text +
          ": " + error);
  // The shortened error is what gets stored and sent, so the entry, the log and the page agree.
  auto updated = update_watcher_entries(watcher_id, [&](json& e) { apply_watch_failure(e, error, file_name); });
  if (updated) emit_watch_event(app, event::folder_watcher_stats_update, *updated);
  emit_watch_event(
      app, event::folder_watcher_event,
      json{{"error", error}, {"file", file_name}, {"path", path_text}, {"type", "error"}, {"watcherId", watcher_id}});
}

}  // namespace qv
