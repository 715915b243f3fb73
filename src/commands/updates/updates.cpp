/*
 * Serves the page's update requests and the check at program start. check_for_updates and
 * download_update turn away store installs first, then obtain an Updater and ask it for an offer.
 * The check reports its result both as an updater-status event and as the returned JSON. The
 * download runs its own check under UPDATE_DOWNLOAD_LOCK, so it needs nothing from an earlier one.
 * install_update only restarts the program, so it belongs after a successful download_update,
 * which has already replaced the executable.
 */
#include "commands/updates/updates.h"

#include <initializer_list>
#include <string_view>

#include "core/log.h"
#include "event_names.h"
#include "services/store_install.h"

namespace qv {

const char* const kStoreManagedText =
    "You are using the Microsoft Store version. Updates are delivered automatically by the Microsoft Store.";
const char* const kStoreDownloadText = "Updates are managed automatically by the Microsoft Store.";
const char* const kNoUpdatesText = "No updates found for this platform or you are on the latest version.";
const char* const kUpdateDownloadRunningText = "An update is already being downloaded";

std::mutex UPDATE_DOWNLOAD_LOCK;

namespace {

constexpr const char* kStatusEvent = event::updater_status;
constexpr const char* kProgressEvent = event::updater_progress;

void emit(AppHandle* app, const char* event, const json& payload) {
  if (app) app->emit(event, payload);
}

void emit_status(AppHandle* app, const char* status) { emit(app, kStatusEvent, json{{"status", status}}); }

void emit_error(AppHandle* app, const std::string& text) {
  emit(app, kStatusEvent, json{{"error", text}, {"status", "error"}});
}

// A test function in the settings takes precedence; the real detection runs only when that
// function is empty.
bool store_install(const UpdateCommandSettings& s) {
  return s.is_store_install ? s.is_store_install() : detect_store_install();
}

// The whole text becomes the no-updates text when it holds any of the words.
std::string replace_if_any(const std::string& text, std::initializer_list<std::string_view> words) {
  // The search is case-sensitive and matches inside longer words, so "parse" also matches
  // "parser".
  for (auto w : words)
    if (text.find(w) != std::string::npos) return kNoUpdatesText;
  return text;
}

json failure(const std::string& text) { return json{{"error", text}, {"success", false}}; }

}  // namespace

json update_progress_payload(std::uint64_t transferred, std::optional<std::uint64_t> total) {
  // A missing total is sent as 0, the same as a declared total of 0, and both give 0 percent. With
  // 50 of 200 bytes the result is 0.25 * 100 = 25.
  const std::uint64_t t = total.value_or(0);
  // Divided first, then multiplied: the page shows exactly this value.
  const double percent = t > 0 ? static_cast<double>(transferred) / static_cast<double>(t) * 100.0 : 0.0;
  return json{{"percent", percent}, {"total", t}, {"transferred", transferred}};
}

// After "checking", each path sends exactly one more status event, so the page is not left waiting
// in the checking state.
json check_for_updates(AppHandle* app, const UpdateCommandSettings& s) {
  emit_status(app, "checking");
  if (store_install(s)) {
    emit(app, kStatusEvent, json{{"message", kStoreManagedText}, {"status", "store-managed"}});
    return json{
        {"isStoreVersion", true}, {"message", kStoreManagedText}, {"success", true}, {"updateAvailable", false}};
  }
  auto updater = Updater::obtain(s.updater);
  if (!updater) {
    // "release" is not in this list, unlike the one for the check below, so a setup error holding
    // only that word reaches the page unchanged.
    const std::string text = replace_if_any(updater.error(), {"JSON", "parse"});
    emit_error(app, text);
    return failure(text);
  }
  auto found = updater->check();
  if (!found) {
    const std::string text = replace_if_any(found.error(), {"JSON", "parse", "release"});
    emit_error(app, text);
    return failure(text);
  }
  // The result has two layers: the outer one is a failed check, handled above, and the inner one
  // is empty when there is nothing newer to offer.
  if (!*found) {
    emit_status(app, "update-not-available");
    return json{{"success", true}, {"updateAvailable", false}};
  }
  const UpdateInfo& info = (*found)->info;
  emit(app, kStatusEvent, updater_status_payload(info));
  return json{{"releaseDate", info.release_date},
              {"releaseNotes", info.release_notes},
              {"success", true},
              {"updateAvailable", true},
              {"version", info.version}};
}

CommandOutcome download_update(AppHandle* app, const UpdateCommandSettings& s) {
  if (store_install(s)) return failure(kStoreDownloadText);
  // try_to_lock refuses a second download at once instead of queueing it. The lock is held until
  // the function returns, whichever way it does.
  std::unique_lock<std::mutex> one_at_a_time(UPDATE_DOWNLOAD_LOCK, std::try_to_lock);
  if (!one_at_a_time.owns_lock()) return failure(kUpdateDownloadRunningText);

  auto updater = Updater::obtain(s.updater);
  // A failed setup or check is returned as the command's own error without an event, whereas a
  // failed installation below is answered with JSON that has success false.
  if (!updater) return updater.failure();
  auto found = updater->check();
  if (!found) return found.failure();
  if (!*found) {
    emit_status(app, "update-not-available");
    return failure("No update available");
  }

  std::uint64_t transferred = 0;
  // The sum is captured by reference so that it grows from chunk to chunk: chunks of 100 and 50
  // bytes out of 200 report 50 and then 75 percent.
  auto on_chunk = [&](std::uint64_t length, std::optional<std::uint64_t> total) {
    transferred += length;
    emit(app, kProgressEvent, update_progress_payload(transferred, total));
  };
  if (auto st = updater->download_and_install(**found, on_chunk); !st) {
    log_line("The update was not installed: " + st.error());
    emit_error(app, st.error());
    return failure(st.error());
  }
  // Sent only once download_and_install has succeeded, so the new executable is already in place
  // and a restart is all that remains.
  emit_status(app, "update-downloaded");
  return json{{"success", true}};
}

// Sends no events and does not take the download lock, because it only reads the offer.
std::optional<UpdateInfo> startup_update_check(const UpdaterSettings& settings) {
  auto updater = Updater::obtain(settings);
  if (!updater) return std::nullopt;  // a build without updates: nothing to say
  auto found = updater->check();
  if (!found) {
    log_line("The update check failed: " + found.error());
    return std::nullopt;
  }
  if (!*found) return std::nullopt;
  return (*found)->info;
}

namespace cmd {

CommandOutcome check_for_updates(const CommandRequest& req) { return qv::check_for_updates(req.app); }

CommandOutcome download_update(const CommandRequest& req) { return qv::download_update(req.app); }

CommandOutcome install_update(const CommandRequest& req) {
  // The shell ends the program in its orderly way and starts it again.
  if (req.app) req.app->restart();
  return json(nullptr);
}

}  // namespace cmd

}  // namespace qv
