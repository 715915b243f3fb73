#pragma once
// The local history of compression batches: one JSON array in the home folder.
// Every read-modify-write holds the in-process lock and an flock on a side lock
// file, because the desktop program and the tool server may write at once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "services/history_scan.h"

namespace qv {

// ~/.quorvane-history.json (or ./ without a home folder).
std::filesystem::path history_file_path();

// The current time in whole milliseconds since the Unix epoch; 0 before it.
std::uint64_t epoch_ms_or_zero();

// {arch, isMacStore, isWindowsStore, os, platform}, built anew on each call.
json build_os_info();

// The user a stored `userId` or a signed-in record's id names: a non-empty text other than
// "anonymous", which marks a batch of no user; none otherwise (absent, not a text, empty).
std::optional<std::string> user_id_of(const json* id);

// The batch records in file order; empty when the file is missing or unusable.
// For reading only: every change goes through modify_history.
std::vector<json> load_history();
// The records whose text `pick` takes (see edit_history_records), parsed, in file order; the
// others are only checked, so the list is empty when the file is unusable, as load_history's is.
std::vector<json> load_history_records(const std::function<bool(std::string_view)>& pick);
// Adds one batch record (osInfo when missing or null, timestamp, synced false).
void append_history_batch(json batch);
// The one way to change the history: reads the list, lets `change` edit it and
// writes it back, all under one hold of both locks, so nothing another task or
// process adds meanwhile is lost. `change` answers whether it changed anything
// (nothing is written otherwise). The error is why the file could not be written
// (it is also logged).
Status modify_history(const std::function<bool(std::vector<json>&)>& change);
// A change of a few records among many (a rating, upload marks), streamed: each record's text
// goes to `pick` first, a cheap look; only the records it picks are parsed and handed to
// `change`, which answers whether it changed one. The others are copied byte for byte, the
// changed ones written anew, into a work file beside the history that then takes its place,
// all under one hold of both locks. Nothing is written when nothing changed; a failure leaves
// the file as it was (the error is also logged).
Status edit_history_records(const std::function<bool(std::string_view)>& pick,
                            const std::function<bool(json&)>& change);
// The same for several records, in their order, with one read and one write of the file.
void append_history_batches(std::vector<json> batches);

}  // namespace qv
