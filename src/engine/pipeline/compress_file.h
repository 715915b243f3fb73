#pragma once
// One image or PDF file through the pipeline.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "core/result.h"
#include "engine/compression_options.h"
#include "engine/output/output_paths.h"
#include "engine/results/file_compression_result.h"

namespace qv {

// What a batch hands to each of its files besides the options.
struct CompressFileEnv {
  const CancelToken* cancel = nullptr;  // read at the start and right before an output takes its place
  int encode_threads = 0;               // palette quantiser threads; 0 lets the library choose
  OutputRegistry* claims = nullptr;     // the batch's output names
  // The source's times as the caller read them before its own first read of the file
  // (kept timestamps); absent, compress_file reads them before it reads the file.
  std::optional<FileTimes> source_times;
  // The source must be whole: a JPEG, PNG or PDF whose data ends early fails with
  // incomplete_source_error() instead of being read as far as it goes (a watched file still being written).
  bool whole_source = false;
  // Where the file's output is handed to be synced and named off this thread; none: here.
  DeliveryHandoff* handoff = nullptr;
};

// Answers the file's result, or an error text for a failed file.
// `cancel`, when given, is read at the start and right before an output takes its place.
Result<FileCompressionResult> compress_file(const std::string& input_path, const std::string& file_name,
                                            const std::string& output_folder, const CompressionOptions& options,
                                            const std::optional<std::string>& original_path = std::nullopt,
                                            const CancelToken* cancel = nullptr);
Result<FileCompressionResult> compress_file(const std::string& input_path, const std::string& file_name,
                                            const std::string& output_folder, const CompressionOptions& options,
                                            const std::optional<std::string>& original_path,
                                            const CompressFileEnv& env);

// The path compress_file would deliver the file to with these options, chosen now
// as the call itself would choose it, without writing, reserving or claiming
// anything; none when the file cannot be read.
std::optional<std::filesystem::path> planned_output_path(const std::string& input_path,
                                                         const std::string& output_folder,
                                                         const CompressionOptions& options);

inline constexpr const char* kKeptUnchangedReason = "File is already well compressed or output would be larger.";
// A file kept unchanged because no decoder read it: CMYK or ICC colour, by its header; else
// a file that cannot be read as an image, or as a PDF document.
inline constexpr const char* kPreservedReason = "Specialized color format (CMYK/ICC) preserved without modification.";
inline constexpr const char* kUnreadableImageReason = "The file could not be read as an image; it was kept unchanged.";
inline constexpr const char* kTooLargeImageReason =
    "The image is too large to convert (its pixels need more than 512 MiB of memory); it was kept unchanged.";
inline constexpr const char* kUnreadablePdfReason =
    "The file could not be read as a PDF document; it was kept unchanged.";
inline constexpr const char* kAnimatedReason = "Animated or multi-page files are kept unchanged.";

}  // namespace qv
