#pragma once
// Where one file's output goes: its folder, name, work file and final path.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "core/result.h"
#include "engine/compression_options.h"
#include "engine/media_kind.h"
#include "engine/output/delivery.h"

namespace qv {

struct OutputPaths;
class DeliveryHandoff;

// The state one compress_file call builds before it picks a route.
struct FileContext {
  std::filesystem::path input_path;   // the file that is read (maybe a local copy)
  std::string file_name;              // shown to the user, originalFileName
  std::filesystem::path naming_path;  // original path when readable, else input path
  std::string source_ext;             // lower-cased, "jpeg" when none
  std::string output_ext;             // resolved output format
  ImageFormat format_code = ImageFormat::JPEG;
  bool in_place = false;
  bool keep_timestamps = false;
  std::optional<FileTimes> source_times;      // naming_path's, read before the first read of the source
  std::uint64_t original_size = 0;            // never 0
  const OutputPaths* output_paths = nullptr;  // owned by compress_file, set before any route runs
  std::chrono::steady_clock::time_point started{};
  CompressionOptions options;           // the job's merged options
  const CancelToken* cancel = nullptr;  // the batch's, read again right before an output is delivered
  // input_path as it was opened, and that open file: the job's own reads go through it, and no
  // output is delivered once the path names another version.
  std::optional<FileIdentity> source_identity;
  std::shared_ptr<const UniqueFd> source_fd;
};

// Milliseconds from ctx.started until now (the durationMs member).
inline std::uint64_t elapsed_ms(const FileContext& ctx) {
  auto d = std::chrono::steady_clock::now() - ctx.started;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

struct OutputPaths {
  std::filesystem::path target_path;  // folder output: output folder / name; in place: the work path
  // The file every route writes: a hidden work file beside the final path, created exclusively
  // (work_created), delivered by finish_output and removed when the file ends otherwise.
  std::filesystem::path work_path;
  std::string final_path;            // the delivered path as text (invalid UTF-8 replaced)
  std::filesystem::path final_file;  // the same path as the file system knows it
  // The final path holds the source itself or an earlier output, whose place the result takes;
  // otherwise the name is new and nothing that appears there meanwhile is replaced.
  bool replaces_existing = false;
  bool work_created = false;
  // What finish_output needs besides the paths.
  bool in_place = false;
  std::filesystem::path input_path;
  std::filesystem::path naming_path;  // permission bits and times come from it
  bool keep_times = false;
  std::optional<FileTimes> source_times;  // when known, copied instead of naming_path's present times
  const CancelToken* cancel = nullptr;
  const CancelToken* job_cancel = nullptr;  // a video job's own cancellation, read with the batch's
  OutputRegistry* claims = nullptr;
  std::optional<FileIdentity> source_identity;  // input_path's when it was opened, checked at delivery
  // The job's outputs are synced and named off its thread (a batch's pool); none: here and now.
  DeliveryHandoff* handoff = nullptr;
};

// The output paths one batch has handed out, so two sources of the batch never
// end up writing the same file. Shared by the batch's worker threads.
class OutputRegistry {
 public:
  // True when `path` was not claimed yet; it is claimed from now on.
  bool claim(const std::filesystem::path& path);
  bool claimed(const std::filesystem::path& path) const;
  // True the first time a folder is asked for (its stale work files are removed once a batch).
  bool first_visit(const std::filesystem::path& folder);

 private:
  std::string key_of(const std::filesystem::path& path) const;
  mutable std::mutex mu_;
  std::set<std::string> paths_;
  std::set<std::string> folders_;
  // Folders' canonical paths as first resolved: a batch's outputs share a few folders, and
  // resolving each path anew reads every component's link.
  mutable std::map<std::string, std::string> resolved_folders_;
};

// Decides the output folder, name, work file and final path of one file, creates the output
// folder (folder output) and the work file. Never fails: a folder or work file that cannot be
// made shows up when the route writes. `claims` is the batch's registry (none for a single file).
// Names in the source's own folder never overwrite another file: the next free "stem (N).ext" is
// taken; a name claimed by the batch (another output, or one of its sources) is never used twice.
// With `plan_only` nothing is created, reserved or claimed: only `final_file` and `final_path` are
// filled, with the name the call would choose now.
OutputPaths resolve_output_paths(const FileContext& ctx, const std::string& output_folder,
                                 const CompressionOptions& options, OutputRegistry* claims = nullptr,
                                 bool plan_only = false);

// In place, a file whose replacement would lose what it is stays as it is: one with other hard
// links (a rename gives only this name the new file, and rewriting it in place is not safe
// against a crash), and a read-only one. The reason, or none when it may be replaced.
inline constexpr const char* kHardLinkedReason =
    "The file has other hard links, which replacing it would break; it was kept unchanged.";
inline constexpr const char* kReadOnlyReason = "The file is read-only; it was kept unchanged.";
std::optional<std::string> in_place_refusal(const FileIdentity& source);

// Equal, or one is "jpg" and the other "jpeg".
bool is_same_format(const std::string& output_ext, const std::string& source_ext);

// Where an unchanged copy of the source goes instead of `dest`: `dest` itself, but with the
// source's own extension when `dest` names another format, so the bytes always match the name
// (that name claimed, and in the source's folder never another file's). `replace` tells whether
// the copy may take the place of a file there. None when the place is the source itself.
struct CopyDestination {
  std::filesystem::path path;
  bool replace = false;
};
std::optional<CopyDestination> source_copy_destination(const OutputPaths& paths, const std::filesystem::path& dest);

// The sub-folder a relativePath may give: its parent part, normal components only.
std::filesystem::path safe_relative_parent(const std::string& relative_path);

// The base folder of folder output: the argument when not blank, else Documents/Quorvane.
std::filesystem::path output_base_folder(const std::string& output_folder);

// "{stem}[ (N)]{ext}" (`ext` with its dot, or empty) within `name_max` bytes. A stem too long
// gives way from its end, at a UTF-8 character boundary, keeping a trailing "_compressed" (the
// folder walks know our outputs by it); a name that fits is the plain join.
std::string fitted_name(std::string_view stem, unsigned n, std::string_view ext, std::size_t name_max);

// The "_compressed" rule of folder walks: the stem ends with "_compressed", also followed by the
// clash suffix " (N)" that a second output of that name gets.
bool is_compressed_output_stem(const std::string& stem);

}  // namespace qv
