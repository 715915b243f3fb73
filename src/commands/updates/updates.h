#pragma once
// The page's update commands and the start-up check, over the updater.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "commands/command.h"
#include "commands/updates/updater.h"

namespace qv {

// "You are using the Microsoft Store version. ..." and the store refusal of a download.
extern const char* const kStoreManagedText;
extern const char* const kStoreDownloadText;
// What check_for_updates answers for a failure about the manifest.
extern const char* const kNoUpdatesText;
extern const char* const kUpdateDownloadRunningText;

// Held by download_update from its check to its answer; a second one is refused.
extern std::mutex UPDATE_DOWNLOAD_LOCK;

// How the commands run; the defaults are the build's updater and the real store test.
struct UpdateCommandSettings {
  UpdaterSettings updater;
  std::function<bool()> is_store_install;  // empty: detect_store_install
};

// {"percent", "total", "transferred"}: percent is transferred / total * 100, or 0 without a total.
json update_progress_payload(std::uint64_t transferred, std::optional<std::uint64_t> total);

// Never fails: every outcome is an UpdateCheckResult. Sends updater-status events.
json check_for_updates(AppHandle* app, const UpdateCommandSettings& settings = {});
// An UpdateDownloadResult, or the updater's text when it cannot be had or its check fails.
CommandOutcome download_update(AppHandle* app, const UpdateCommandSettings& settings = {});
// The start-up check: the update on offer, or none (failures are logged and dropped).
std::optional<UpdateInfo> startup_update_check(const UpdaterSettings& settings = {});

namespace cmd {
CommandOutcome check_for_updates(const CommandRequest& req);
CommandOutcome download_update(const CommandRequest& req);
CommandOutcome install_update(const CommandRequest& req);
}  // namespace cmd

}  // namespace qv
