#pragma once
// The shortcut's and the tray's clipboard flow: compresses the clipboard's image
// with the stored clipboard settings and tells the user by a notification.
#include <cstdint>
#include <string>
#include <utility>

#include "core/app_handle.h"
#include "core/json.h"
#include "core/result.h"

namespace qv {

// The compression options the flow takes from the stored settings:
// {autoWriteback, outputFormat, quality}.
json clipboard_flow_options(const json& settings);

// "{} KB" up to 1,048,576 bytes (whole, rounded down), else "{:.2} MB".
std::string format_clipboard_size(std::uint64_t n);

// The notification for a run's outcome: {title, text}.
std::pair<std::string, std::string> clipboard_notification(const Result<json>& outcome, bool auto_writeback);

// Runs once and answers nothing; started as a detached task by the shortcut and the tray.
void compress_clipboard_and_notify(AppHandle& app);

}  // namespace qv
