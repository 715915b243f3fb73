#pragma once
// The one way an output reaches its name: a work file of its own beside the target
// (created exclusively under a hidden name), written and flushed, given the source's
// permission bits and, when asked, its times, and renamed onto the name only when complete.
// A name that is new is never taken from a file that appeared there meanwhile.
#include <filesystem>
#include <optional>
#include <string>

#include "core/cancel.h"
#include "core/fs.h"
#include "core/result.h"
#include "engine/file_times.h"

namespace qv {

class OutputRegistry;

struct DeliverySpec {
  std::filesystem::path final_path;
  // True when the delivery takes the place of the file at final_path (the source itself, or an
  // earlier output of that name); false when the name is new: it never replaces anything then,
  // and when the name was taken meanwhile the next free "stem (N).ext" is used.
  bool replace = false;
  std::optional<std::filesystem::path> mode_source;   // the output takes its permission bits
  std::optional<std::filesystem::path> times_source;  // and, when given, its access and modification times
  std::optional<FileTimes> times;                     // times read earlier; these win over times_source
  const CancelToken* cancel = nullptr;                // read right before the rename
  const CancelToken* job_cancel = nullptr;            // read with it: a job's own, besides its batch's
  OutputRegistry* claims = nullptr;                   // a next free name is claimed here too
  // The file the output was made from, as it was when it was opened: looked at again right
  // before the rename, and an output of a file rewritten, replaced or grown since is not delivered.
  std::optional<std::filesystem::path> source_path;
  std::optional<FileIdentity> source_identity;
  // In place: the output takes this file's owner and group (where the process may set them) and
  // its extended attributes (ACLs among them) besides its permission bits.
  std::optional<std::filesystem::path> keep_owner_of;
};

inline constexpr const char* kSourceChangedText =
    "The file changed while it was compressed; the newer file was left as it is.";

// ".{stem}.qv-tmp-{pid}-{ms}[-n].{ext}" in `folder`, created exclusively (0600); the counter
// never repeats in a process, so no name is handed out twice. The folder's stale work files
// (their process is gone) are removed first, once per batch when `claims` is given. An error
// text when the file cannot be made.
Result<std::filesystem::path> make_work_file(const std::filesystem::path& folder, const std::string& stem,
                                             const std::string& ext, OutputRegistry* claims = nullptr);

// An orderly stop: from this call on no work file is made and no output takes its final name
// (a delivery answers cancelled_error() and removes its work file). Returns once a delivery
// under way has ended, so every output is either in place or was never delivered.
void stop_deliveries();
// The first half of the stop, for a thread that must not wait (the desktop's main loop at Quit):
// from this call on no delivery begins; those under way are waited for by stop_deliveries().
void close_delivery_gate();
bool deliveries_stopped();

// A new, empty work file at `path` made exclusively (0600) for writing, and noted as this
// process's own; refused once deliveries have stopped.
Result<int> open_new_work_file(const std::filesystem::path& path);

// Moves a finished work file onto spec.final_path and answers where it landed. On a failure the
// work file stays (the error says why); on cancellation it is removed and the error is cancelled_error(),
// and so it is when the source changed (kSourceChangedText, ErrorKind::SourceChanged).
Result<std::filesystem::path> deliver_work_file(const std::filesystem::path& work, const DeliverySpec& spec);

// The two halves of deliver_work_file, for a queue that syncs work files as a group in between:
// everything but the sync and the rename (on the worker), then, once the data is synced, the
// checks and the rename (the file answered as deliver_work_file does).
Status prepare_unsynced(const std::filesystem::path& work, const DeliverySpec& spec);
Result<std::filesystem::path> place_synced(const std::filesystem::path& work, const DeliverySpec& spec);

// An unchanged copy of `source` delivered the same way; nothing is left behind on failure.
Result<std::filesystem::path> deliver_copy(const std::filesystem::path& source, const DeliverySpec& spec);

}  // namespace qv
