#pragma once
// How a job's work file ends: delivered to its final path, or removed on every other way out.
#include <filesystem>
#include <string>

#include "core/result.h"
#include "engine/output/output_paths.h"

namespace qv {

enum class OutputKind { Image, Tiff, Pdf, Video };

// Delivers the finished work file to its final path and answers the path to report. A failed
// move is logged by kind and the work path is reported; a cancelled batch answers cancelled_error()
// (the work file removed). In place, a new name leaves only the new file. With a handoff the file
// is handed over and the final path answered; the handoff settles what is reported in the end.
Result<std::string> finish_output(const OutputPaths& paths, OutputKind kind = OutputKind::Image);

// An unchanged copy of the input at `destination`, delivered like any output (taking the place
// of a file there only when `replace`); the delivered path or the copy's error.
Result<std::string> copy_source_to(const OutputPaths& paths, const std::filesystem::path& input,
                                   const std::filesystem::path& destination, bool replace);

// Opens the work file for writing from its start (it must be the one resolve_output_paths made).
Result<int> open_work_file(const OutputPaths& paths);

// Removes the work file unless it is `reported` (a finished file whose move failed).
void remove_work_file(const OutputPaths& paths, const std::string& reported = {});
// Removes a work file make_work_file made, and forgets it.
void remove_work_file(const std::filesystem::path& work);

// Removes the work file on every way out of a job, an exception's too, unless the answer the
// job settled with reports it (a finished file whose move failed) or it took its final name.
class WorkFileGuard {
 public:
  explicit WorkFileGuard(const OutputPaths& paths) : paths_(&paths) {}
  // A work file of its own, made by make_work_file outside a job's output paths (a cut, the
  // clipboard's file).
  explicit WorkFileGuard(std::filesystem::path work) : work_(std::move(work)) {}
  WorkFileGuard(const WorkFileGuard&) = delete;
  WorkFileGuard& operator=(const WorkFileGuard&) = delete;
  ~WorkFileGuard() {
    if (paths_) remove_work_file(*paths_, reported_);
    else if (!delivered_) remove_work_file(work_);
  }

  // The job's answer; a success's reported output stays where it is.
  template <class R>
  Result<R> settle(Result<R> r) {
    if (r.ok()) report(r->compressed_file_path);
    return r;
  }
  void report(std::string output) { reported_ = std::move(output); }
  // The work file of its own took its final name (deliver_work_file forgot it): it stays.
  void delivered() { delivered_ = true; }
  // The job goes on without the work file: it goes now.
  void remove_now() const {
    if (paths_) remove_work_file(*paths_);
    else remove_work_file(work_);
  }

 private:
  const OutputPaths* paths_ = nullptr;
  std::filesystem::path work_;
  std::string reported_;
  bool delivered_ = false;
};

}  // namespace qv
