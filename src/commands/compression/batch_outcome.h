#pragma once
// What a batch run ends with: one typed outcome for each queued file, and the
// batch's totals. The page's answer and the history record are both made from it,
// and a watched folder reads it for its file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "engine/results/file_compression_result.h"
#include "engine/results/video_compression_result.h"

namespace qv {

inline constexpr const char* kBatchCancelledText = "Compression cancelled by user";

enum class BatchFileStatus {
  Succeeded,      // an output was delivered
  KeptUnchanged,  // the source stands in for an output that was not smaller
  Failed,
  Cancelled,  // the cancel came before the file answered
};

struct BatchFileOutcome {
  BatchFileStatus status = BatchFileStatus::Failed;
  std::size_t index = 0;    // position in the batch's list
  std::string name;         // as queued
  std::string source_path;  // the entry's path
  // What the engine answered: an image's or PDF's result, a video's, or a failed video's own
  // record; none for a failure that is only a text, or a file the cancel left.
  std::variant<std::monostate, FileCompressionResult, VideoCompressionResult, VideoFailureRecord> result;
  std::string error;  // a failure's text as its entry says it (a failed video's own, maybe empty)
  ErrorKind error_kind = ErrorKind::Failed;
  // What the batch's totals count of the file: a cancelled file counts its queued size as both.
  std::uint64_t original_size = 0, compressed_size = 0;

  bool delivered() const { return status == BatchFileStatus::Succeeded || status == BatchFileStatus::KeptUnchanged; }
  // The delivered file's path, its length and its format ("" and 0 when nothing was delivered).
  std::string output_path() const;
  std::string output_format() const;
  std::uint64_t duration_ms() const;
  // Why the engine kept what it kept; "" when it says nothing.
  std::string reason() const;
  // What was delivered is over the target size the user set (`reason` says by how much).
  bool target_size_missed() const;
};

// The one JSON form of a file's outcome: the page's result entry, which the history record
// stores too. Every entry names the source path, so two queued files of one name stay apart.
void to_json(json& j, const BatchFileOutcome& outcome);

struct BatchOutcome {
  std::string batch_id;
  std::size_t file_count = 0;  // files queued
  // Those that answered in the list's order, then those the cancel left.
  std::vector<BatchFileOutcome> files;
  bool cancelled = false;
  double seconds = 0;
  std::uint64_t succeeded = 0, failed = 0, skipped = 0;  // skipped files count as succeeded too
  std::uint64_t target_missed = 0;                       // delivered over the target size (succeeded too)
  std::uint64_t original_size = 0, compressed_size = 0;
  double saved_percentage = 0;  // of the totals, to a tenth
};

}  // namespace qv
