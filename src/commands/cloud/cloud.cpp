#include "commands/cloud/cloud.h"

#include "command_arg_readers.h"
#include "core/log.h"

namespace qv {

namespace cmd {

CommandOutcome check_cloud_files(const CommandRequest& req) {
  const auto a = cmd_args::CheckCloudFiles::from(req);
  json out = json::array();
  for (const std::string& path : a.file_paths) {
    // Outside the cloud-storage folders a path is local by its text alone: the click on Compress
    // waits for this answer, and opening each of many thousands of queued files took seconds.
    if (is_cloud_sync_path(path) && is_cloud_placeholder(path)) out.push_back(path);
  }
  return json{{"cloudPaths", out}};
}

CommandOutcome hydrate_cloud_file(const CommandRequest& req) {
  return qv::hydrate_cloud_file(cmd_args::HydrateCloudFile::from(req).file_path).to_json();
}

CommandOutcome cleanup_temp_file(const CommandRequest& req) {
  const std::string path = cmd_args::CleanupTempFile::from(req).temp_path;
  // The page is answered true either way: a refused or failed removal leaves the file.
  if (!remove_hydrated_copy(path)) log_line("Did not remove the temporary copy " + path);
  return json(true);
}

}  // namespace cmd
}  // namespace qv
