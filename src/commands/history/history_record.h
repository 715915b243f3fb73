#pragma once
// One batch of the history as its producers hand it over (the image batch, a video
// job, the clipboard), and its one JSON form. Each producer fills what it knows;
// what it leaves unset its record does not carry.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace qv {

struct HistoryRecord {
  std::string batch_id;
  std::string user_id;
  std::uint64_t file_count = 0;
  std::uint64_t total_original_size = 0;
  std::uint64_t total_compressed_size = 0;
  double savings_percentage = 0;  // also the averageCompressionRatio
  std::optional<double> seconds;  // totalTimeTakenSeconds and durationSeconds
  bool watch_batch = false;
  std::vector<std::string> file_types;  // fileTypes, when not empty
  // How the batch ended, for a batch that counts its files.
  struct Tally {
    bool cancelled = false;
    std::string status;
    std::uint64_t skipped = 0, failed = 0, succeeded = 0;
    std::vector<std::string> reasons;
  };
  std::optional<Tally> tally;
  json files = json::array();  // the file entries, each in its producer's form
  std::uint64_t timestamp_ms = 0;
};

// The record as the history file stores it (keys in byte order, osInfo included).
json history_record_json(const HistoryRecord& record);

// The signed-in user's `id`, else `userId` (only when `id` is absent), when it is a text;
// else "anonymous".
std::string history_user_id(const std::optional<json>& user_info);

}  // namespace qv
