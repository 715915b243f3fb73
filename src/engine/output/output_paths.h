#pragma once
// Where one file's output goes, and how a finished work file reaches its place.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "core/json.h"
#include "engine/media_kind.h"

namespace qv {

struct OutputPaths;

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
  std::uint64_t original_size = 0;            // never 0
  const OutputPaths* output_paths = nullptr;  // owned by compress_file, set before any route runs
  std::chrono::steady_clock::time_point started{};
  json options = json::object();  // the job's merged options
};

// Milliseconds from ctx.started until now (the durationMs member).
inline std::uint64_t elapsed_ms(const FileContext& ctx) {
  auto d = std::chrono::steady_clock::now() - ctx.started;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

struct OutputPaths {
  std::filesystem::path target_path;  // folder output: output folder / name; in place: the work path
  std::filesystem::path work_path;    // the file every route writes
  std::string final_path;             // the delivered path as text (invalid UTF-8 replaced)
  std::filesystem::path final_file;   // the same path as the file system knows it
  bool needs_replace = false;         // work file must be moved onto final_path when kept
  // What finish_output needs besides the paths.
  bool in_place = false;
  std::filesystem::path input_path;
  // True when resolve_output_paths created work_path itself (an empty, exclusively
  // created placeholder): remove it when the route fails or the result is dropped.
  bool work_reserved = false;
};

// The output paths one batch has handed out, so two sources of the batch never
// end up writing the same file. Shared by the batch's worker threads.
class OutputRegistry {
 public:
  // True when `path` was not claimed yet; it is claimed from now on.
  bool claim(const std::filesystem::path& path);
  bool claimed(const std::filesystem::path& path) const;

 private:
  static std::string key_of(const std::filesystem::path& path);
  mutable std::mutex mu_;
  std::set<std::string> paths_;
};

// Decides the output folder, name, work file and final path of one file, and
// creates the output folder (folder output). Never fails: a folder that cannot be
// made shows up when the route writes. `claims` is the batch's registry (none for
// a single file). Names in the source's own folder never overwrite another file:
// the next free "stem (N).ext" is taken. With `plan_only` nothing is created,
// reserved or claimed: only `final_file` and `final_path` are filled, with the
// name the call would choose now.
OutputPaths resolve_output_paths(const FileContext& ctx, const std::string& output_folder, const json& options,
                                 OutputRegistry* claims = nullptr, bool plan_only = false);

enum class OutputKind { Image, Tiff, Pdf };

// Moves the finished work file onto its final path when needed and answers the
// path to report (the work path when the replacement failed; logged by kind).
std::string finish_output(const OutputPaths& paths, OutputKind kind = OutputKind::Image);

// A plain copy of the input's bytes to `destination`, replacing a file there
// (written beside it and renamed, so a failed copy leaves the old file whole).
bool copy_source_to(const std::filesystem::path& input, const std::filesystem::path& destination);

// The sub-folder a relativePath may give: its parent part, normal components only.
std::filesystem::path safe_relative_parent(const std::string& relative_path);

// The base folder of folder output: the argument when not blank, else Documents/Quorvane.
std::filesystem::path output_base_folder(const std::string& output_folder);

// ".{stem}.qv-tmp-{pid}-{ms}.{ext}" in `folder`, created exclusively (a counter is
// added on collision). Empty path when the file could not be created.
std::filesystem::path create_work_file(const std::filesystem::path& folder, const std::string& stem,
                                       const std::string& ext);

}  // namespace qv
