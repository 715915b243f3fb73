#pragma once
// The local history of compression batches: one JSON array in the home folder.
// Every read-modify-write holds the in-process lock and an flock on a side lock
// file, because the desktop program and the tool server may write at once.
#include <filesystem>
#include <functional>
#include <vector>

#include "core/json.h"

namespace qv {

// ~/.quorvane-history.json (or ./ without a home folder).
std::filesystem::path history_file_path();

// {arch, isMacStore, isWindowsStore, os, platform}, built anew on each call.
json build_os_info();

// The batch records in file order; empty when the file is missing or unusable.
std::vector<json> load_history();
// Replaces the whole file with `list`; failures are not reported.
void save_history(const std::vector<json>& list);
// Adds one batch record (osInfo when missing or null, timestamp, synced false).
void append_history_batch(json batch);
// The same for several records, in their order, with one read and one write of the file.
void append_history_batches(std::vector<json> batches);
// Read, change and write the list under one hold of both locks. `change`
// answers whether it changed anything (nothing is written otherwise).
void update_history(const std::function<bool(std::vector<json>&)>& change);

}  // namespace qv
